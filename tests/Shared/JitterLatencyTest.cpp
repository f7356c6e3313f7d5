/*
 * Drives TJitterLatency through scripted timelines and checks the wait, in whole milliseconds,
 * that Next returns after each step. Each case builds a list of TStep values with the helpers
 * below and replays it against a fresh object that uses the case's policy. Picture ends go to
 * PictureEnded, requests to Requested, answers to Retransmitted and key frame delays to
 * KeyFrameCame, and Next is then asked at that step's time. The second test works on the object
 * directly: an answer across the 16-bit wrap of sequence numbers, then a flood of open requests.
 */
#include "Shared/JitterLatency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kva {
namespace {

using namespace std::chrono_literals;

// What happens at a moment of a drive, and the wait expected after it (-1: not checked).
struct TStep {
  // Check changes nothing in the object; it only gives a moment at which Next's result is
  // compared.
  enum TKind { Pictures, Request, Answer, KeyFrame, Check } Kind;
  // Milliseconds after the case's start, which is one hour past the clock's epoch.
  int AtMs;
  int Seqnum = 0;   // of a request or an answer; for Pictures: how many, one a spacing apart; for
                    // KeyFrame: how long after it was asked for it came, in ms
  int Expected = -1;
  // Microseconds between consecutive picture ends; 33333 gives roughly 30 per second, 66667
  // roughly 15.
  int SpacingUs = 33333;  // of Pictures
};

// Ten pictures' last packets, at 30 fps or at 15.
constexpr TStep Pictures30(int AAtMs) { return {TStep::Pictures, AAtMs, 10}; }
// Expected is spelled out as -1 only so that the spacing, the fifth field, can be given.
constexpr TStep Pictures15(int AAtMs) { return {TStep::Pictures, AAtMs, 10, -1, 66667}; }

// Makes ACount requests 50 ms apart from AFromMs, numbered upward from AFirstSeqnum, each followed
// in the list by its answer AAnswerMs later. Answered(400, 5, 1) gives requests 100 to 104 at 400
// to 600 ms, with answers at 401 to 601 ms. None of these steps is checked, since Expected stays
// -1.
std::vector<TStep> Answered(int AFromMs, int ACount, int AAnswerMs, int AFirstSeqnum = 100) {
  std::vector<TStep> Steps;
  for (int I = 0; I < ACount; ++I) {
    Steps.push_back({TStep::Request, AFromMs + I * 50, AFirstSeqnum + I});
    Steps.push_back({TStep::Answer, AFromMs + I * 50 + AAnswerMs, AFirstSeqnum + I});
  }
  return Steps;
}

// Requests 10 ms apart that the car leaves unanswered.
std::vector<TStep> Unanswered(int AFromMs, int ACount, int AFirstSeqnum) {
  std::vector<TStep> Steps;
  for (int I = 0; I < ACount; ++I) Steps.push_back({TStep::Request, AFromMs + I * 10, AFirstSeqnum + I});
  return Steps;
}

// A is taken by value so the result is built in it and returned; B's steps follow A's with their
// times unchanged.
std::vector<TStep> Then(std::vector<TStep> A, const std::vector<TStep>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// A car that sent a key frame 40 ms after it was asked for one, before the steps.
std::vector<TStep> KeyFramesAtOnce(const std::vector<TStep>& ASteps) { return Then({{TStep::KeyFrame, 0, 40}}, ASteps); }

// Worked from the formula above with the 33.33 ms spacing and the sum rounded up. Answers of 1 ms
// give 33.33 + 3 + 2 + 20 = 58.33, so 59; answers of 30 ms give 116.33, so 117; at 15 fps, 66.67 +
// 3 + 2 + 20 = 91.67, so 92. An unknown answer counted as 50 ms gives 156.33, which the cap brings
// to 150, as it does for 100 ms answers. A key frame that came 400 ms after it was asked sets the
// wait to 400, and one that came 6 s after gives 1000.
TEST(JitterLatencyTest, TheWaitFollowsTheCarsOwnAnswers) {
  // The wait: spacing 33 + request 3 + twice the answer + margin 20, or what a key frame costs.
  const struct {
    // Printed with each failed comparison, together with the step's AtMs.
    const char* Name;
    // Replayed in the order listed. In the shrink cases, answers of 8 ms give 33.33 + 3 + 16 + 20
    // = 72.33, so 73. Thirty-two later answers of 4 ms, which alone would give 65, leave the wait
    // at 73 because the drop is not more than 10 ms, while answers of 1 ms bring it down to 59.
    std::vector<TStep> Steps;
    // Left out by every case but the last, so those cases run with the default policy. The last
    // sets both caps to 0 and still expects 10 ms, the same wait as for a car found not to
    // retransmit.
    TJitterLatencyPolicy Policy;
  } Cases[] = {
      {"from the start, before any loss: the car's answer is not known yet (50 ms), within the cap",
       KeyFramesAtOnce({{TStep::Check, 0, 0, 150}, Pictures30(0), {TStep::Check, 5000, 0, 150}})},
      {"a car that answers at once: the picture's spacing, the request and a margin",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 5, 1), {{TStep::Check, 700, 0, 59}})))},
      {"a busy car answering 30 ms late: twice that",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 5, 30), {{TStep::Check, 700, 0, 117}})))},
      {"the slowest of its last answers counts",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Then(Answered(400, 9, 2), Answered(900, 1, 25, 200)), {{TStep::Check, 1000, 0, 107}})))},
      {"until 32 answers came after it",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Then(Answered(400, 1, 25), Answered(500, 32, 1, 200)), {{TStep::Check, 2200, 0, 59}})))},
      {"pictures at 15 fps: a longer spacing to find a picture's last packet missing",
       KeyFramesAtOnce(Then({Pictures15(0)}, Then(Answered(800, 5, 1), {{TStep::Check, 1100, 0, 92}})))},
      {"a lost request or answer leaves what the car answers as it was",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 5, 1), {{TStep::Request, 700, 300}, {TStep::Check, 1100, 0, 59}})))},
      {"a clean minute keeps the wait for the next loss",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 3, 1), {{TStep::Check, 60000, 0, 59}})))},
      {"a car that never retransmits: after 8 requests unanswered nothing is waited for",
       KeyFramesAtOnce(Then({Pictures30(0)}, {{TStep::Request, 100, 1, 150}, {TStep::Request, 110, 2},
                                              {TStep::Request, 120, 3}, {TStep::Request, 130, 4},
                                              {TStep::Request, 140, 5}, {TStep::Request, 150, 6},
                                              {TStep::Request, 160, 7}, {TStep::Request, 170, 8},
                                              {TStep::Check, 400, 0, 150}, {TStep::Check, 500, 0, 10},
                                              {TStep::Request, 600, 9, 10}}))},
      {"until it answers one",
       KeyFramesAtOnce(Then({Pictures30(0)},
                            Then({{TStep::Request, 100, 1}, {TStep::Request, 110, 2}, {TStep::Request, 120, 3},
                                  {TStep::Request, 130, 4}, {TStep::Request, 140, 5}, {TStep::Request, 150, 6},
                                  {TStep::Request, 160, 7}, {TStep::Request, 170, 8}, {TStep::Check, 500, 0, 10}},
                                 Then(Answered(600, 1, 1, 20), {{TStep::Check, 700, 0, 59}}))))},
      {"a late answer, after a stall, shows a car that retransmits after all",
       KeyFramesAtOnce(Then({Pictures30(0)},
                            {{TStep::Request, 100, 1}, {TStep::Request, 110, 2}, {TStep::Request, 120, 3},
                             {TStep::Request, 130, 4}, {TStep::Request, 140, 5}, {TStep::Request, 150, 6},
                             {TStep::Request, 160, 7}, {TStep::Request, 170, 8}, {TStep::Check, 500, 0, 10},
                             {TStep::Answer, 600, 3, 150}}))},
      {"a car that answered a moment ago and leaves a burst of requests unanswered (refused behind a link that narrowed) still retransmits",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 5, 1), Then(Unanswered(700, 12, 300), {{TStep::Check, 1200, 0, 59}}))))},
      {"one that stops answering for good is found by requests unanswered 2 s after its last answer",
       KeyFramesAtOnce(Then({Pictures30(0)},
                            Then(Answered(400, 5, 1), Then(Unanswered(700, 12, 300),
                                                           Then(Unanswered(2700, 8, 400), {{TStep::Check, 3100, 0, 10}})))))},
      {"grows at once, shrinks only by more than 10 ms",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 10, 8), Then(Answered(1000, 32, 4, 200), {{TStep::Check, 2700, 0, 73}}))))},
      {"and shrinks when it is more",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 10, 8), Then(Answered(1000, 32, 1, 200), {{TStep::Check, 2700, 0, 59}}))))},
      {"before the car has sent a key frame when asked: a second, however quick its answers",
       Then({{TStep::Check, 0, 0, 1000}, Pictures30(0)}, Then(Answered(400, 5, 1), {{TStep::Check, 700, 0, 1000}}))},
      {"a car whose key frame came 6 s after it was asked (its periodic one): a second",
       Then({{TStep::KeyFrame, 0, 6000}, Pictures30(0)}, Then(Answered(400, 5, 1), {{TStep::Check, 700, 0, 1000}}))},
      {"one whose key frame came 400 ms after: that long, though it answers at once",
       Then({{TStep::KeyFrame, 0, 400}, Pictures30(0)}, Then(Answered(400, 5, 1), {{TStep::Check, 700, 0, 400}}))},
      {"and no longer, though its answers would need more",
       Then({{TStep::KeyFrame, 0, 400}, Pictures30(0)}, Then(Answered(400, 5, 300), {{TStep::Check, 1000, 0, 400}}))},
      {"slow answers and quick key frames: the cap",
       KeyFramesAtOnce(Then({Pictures30(0)}, Then(Answered(400, 5, 100), {{TStep::Check, 700, 0, 150}})))},
      {"a key frame sent at once at last shortens the wait",
       Then({{TStep::KeyFrame, 0, 6000}, Pictures30(0)},
            Then(Answered(400, 5, 1), {{TStep::Check, 700, 0, 1000}, {TStep::KeyFrame, 800, 40, 59}}))},
      {"a car that neither retransmits nor sends key frames when asked: found as soon, its answers' need unknown (164 ms)",
       {Pictures30(0), {TStep::Request, 100, 1}, {TStep::Request, 110, 2}, {TStep::Request, 120, 3},
        {TStep::Request, 130, 4}, {TStep::Request, 140, 5}, {TStep::Request, 150, 6}, {TStep::Request, 160, 7},
        {TStep::Request, 170, 8}, {TStep::Check, 400, 0, 1000}, {TStep::Check, 500, 0, 10}}},
      {"a cap below the base keeps the base", {Pictures30(0), {TStep::Request, 400, 7, 10}}, {.CapMs = 0, .LongCapMs = 0}},
  };
  // Each case gets its own object, so no state carries over from one case to the next.
  for (const auto& Case : Cases) {
    TJitterLatency Latency(Case.Policy);
    const TJitterLatency::TTime Start{1h};
    for (const TStep& Step : Case.Steps) {
      const auto At = Start + std::chrono::milliseconds(Step.AtMs);
      switch (Step.Kind) {
        case TStep::Pictures:
          // Here Seqnum is a count: ten picture ends at At, At plus one spacing, and so on, all
          // handed over before the step's single Next call.
          for (int I = 0; I < Step.Seqnum; ++I) Latency.PictureEnded(At + std::chrono::microseconds(Step.SpacingUs * I));
          break;
        // The int sequence number is narrowed to 16 bits.
        case TStep::Request: Latency.Requested(static_cast<uint16_t>(Step.Seqnum), At); break;
        case TStep::Answer: Latency.Retransmitted(static_cast<uint16_t>(Step.Seqnum), At); break;
        // For a key frame step, Seqnum carries the delay in ms between asking for a key frame and
        // its coming; AtMs only sets when Next is asked.
        case TStep::KeyFrame: Latency.KeyFrameCame(Step.Seqnum); break;
        case TStep::Check: break;
      }
      // Next is called after every step, checked or not, so each case's results also follow from
      // those calls.
      const int Now = Latency.Next(At);
      if (Step.Expected >= 0) {
        EXPECT_EQ(Now, Step.Expected) << Case.Name << ", at " << Step.AtMs << " ms";
      }
    }
  }
}

TEST(JitterLatencyTest, SequenceNumbersWrapAndManyOpenRequestsAreBounded) {
  TJitterLatency Latency;
  const TJitterLatency::TTime Start{1h};
  // An answer to a request made before the numbers wrapped.
  Latency.Requested(65535, Start);
  // Answered 3 ms after request 65535.
  Latency.Retransmitted(65535, Start + 3ms);
  Latency.Requested(0, Start + 10ms);
  // Request 0 follows 65535 across the wrap and is answered 5 ms later.
  Latency.Retransmitted(0, Start + 15ms);
  ASSERT_TRUE(Latency.AnswerMs());
  // AnswerMs holds 5 ms, the answer to request 0 made after the wrap.
  EXPECT_DOUBLE_EQ(*Latency.AnswerMs(), 5);
  // A flood of requests keeps a bounded record; the oldest count as unanswered.
  for (int I = 0; I < 5000; ++I) Latency.Requested(static_cast<uint16_t>(I * 7), Start + 20ms + std::chrono::microseconds(I));
  // With that many requests open and unanswered, the object judges that the car does not
  // retransmit.
  EXPECT_FALSE(Latency.CarRetransmits());
  // An answer to one still open: the car retransmits after all.
  Latency.Retransmitted(static_cast<uint16_t>(4999 * 7), Start + 30ms);
  // Request 34993, the newest of the flood, was still on record, so its answer could be matched.
  EXPECT_TRUE(Latency.CarRetransmits());
}

}  // namespace
}  // namespace kva
