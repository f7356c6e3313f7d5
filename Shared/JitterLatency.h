// How long the jitter buffer holds a gap in the car's packets open, learned from the car itself.
// Packets in order go on at once whatever the wait: it is what the pictures behind a missing
// packet wait for its retransmission, and a packet given up breaks the picture until the car's
// next key frame. The wait covers:
// - finding the packet missing: a picture's last packet is missed only when the next picture's
//   first one comes, a picture's spacing later (the pictures' spacing, as they arrive);
// - the request: the jitter buffer asks RequestDelayMs after it missed the packet;
// - the car's answer, twice: the time from a request to its retransmission as this car answers
//   (the slowest of its last answers: cars on event loops answer tens of ms late when busy,
//   whatever the link's round trip), and once more for a request or an answer that was lost too;
// - a margin;
// within CapMs. It is never shorter than what giving the packet up costs: the time the car took
// to send a key frame when last asked for one, and the cap gives way to it up to LongCapMs. Some
// cars send none when asked, and their pictures come back only at their next periodic key frame,
// seconds later: until a car has sent one within LongCapMs of the request, the wait is LongCapMs,
// so that a car that stalls for a moment (a busy event loop) still repairs its picture.
// A long wait costs the pictures behind a repaired loss nothing (they go on as the packet comes),
// a short one costs a broken picture: it holds from the start (the first loss is waited for
// too), grows at once, and shrinks only by more than StepMs. A car that answers none of its last
// SilentCarRequests requests does not retransmit: nothing is waited for (BaseMs), and its key
// frames repair the picture, until it answers one. A car that answered within twice LongCapMs is
// not judged so: a car behind a link that has just narrowed answers the first of a burst of
// requests and refuses the rest (its retransmissions stay within its lowered rate), and a key
// frame for each of those would load the link further.
//
// Threads: one per jitter buffer, its calls serialised by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace kva {

struct TJitterLatencyPolicy {
  int BaseMs = 10;                   // for a car that does not retransmit
  int CapMs = 150;                   // never more, with a car that sends a key frame when asked
  int LongCapMs = 1000;              // never more: a second without a picture holds the car anyway
  int MarginMs = 20;
  int RequestDelayMs = 3;            // the jitter buffer's wait before it asks (rtx-delay)
  int UnknownAnswerMs = 50;          // a request's answer, assumed until the car has answered
  int UnknownSpacingMs = 34;         // the pictures' spacing, assumed until it is seen
  int StepMs = 10;                   // the least shrink while lossy
  int SilentCarRequests = 8;         // unanswered in a row: the car does not retransmit
};

class TJitterLatency {
public:
  using TClock = std::chrono::steady_clock;
  using TTime = TClock::time_point;
  static constexpr size_t KeptAnswers = 32, KeptSpacings = 15, KeptRequests = 512;

  explicit TJitterLatency(TJitterLatencyPolicy APolicy = {});

  // The jitter buffer asked the car again for packet ASeqnum (its first request for it).
  void Requested(uint16_t ASeqnum, TTime AAt);
  // A retransmission of packet ASeqnum arrived.
  void Retransmitted(uint16_t ASeqnum, TTime AAt);
  // A picture's last packet arrived (its marker), not a retransmission.
  void PictureEnded(TTime AAt);
  // The car's key frame came whole AAfterMs after the agent first asked for it.
  void KeyFrameCame(double AAfterMs) { FKeyFrameMs = AAfterMs; }

  // The wait at ANow, in ms (requests unanswered for long are counted first).
  int Next(TTime ANow);
  int Current() const { return FCurrentMs; }
  // What the rule has learned: the car's slowest recent answer to a request (none before one),
  // and whether it counts as a car that does not retransmit.
  std::optional<double> AnswerMs() const;
  bool CarRetransmits() const { return FUnansweredInARow < FPolicy.SilentCarRequests; }
  const TJitterLatencyPolicy& Policy() const { return FPolicy; }

private:
  double SpacingMs() const;
  // What the car's answers need: finding the packet missing, the request, two answers, a margin.
  int NeededMs() const;
  int LongCap() const;
  // What giving a packet up costs: the car's last answer to a request for a key frame.
  int GiveUpCostMs() const;
  // The wait for what the car's answers need (ANeededMs) and what giving up costs, within the caps.
  int Wanted(int ANeededMs) const;

  TJitterLatencyPolicy FPolicy;
  int FCurrentMs;
  struct TRequest {
    TTime At;
    bool CountedLost = false;  // unanswered for long: counted in FUnansweredInARow
  };
  std::map<uint16_t, TRequest> FAsked;  // requests not yet answered
  std::deque<double> FAnswersMs;     // request to retransmission, newest last
  std::deque<double> FSpacingsMs;    // between pictures' ends, newest last
  std::optional<TTime> FLastPictureEnd;
  std::optional<double> FKeyFrameMs;  // the car's last answer to a request for a key frame
  std::optional<TTime> FLastAnswer;
  int FUnansweredInARow = 0;
};

}  // namespace kva
