// Which of the car's pictures came whole, told from the RTP packets as the jitter buffer hands
// them on (in order, a loss event where it gave packets up): a picture is broken when a loss
// falls between the last picture's final packet (its marker) and its own, or, when a picture's
// final packet itself is lost, that picture and the next (the lost packets could be either's).
// A picture is broken too when the next one begins before its final packet came, nothing lost:
// a sender may drop the rest of a picture it has begun (a Chromium car does, when a key picture
// overtakes it), and the depayloader hands on what came as if it were whole.
// The depayloader's own mark of a loss does not see every case (a lost final packet, a picture
// of several slices): this one is kept beside it. Pictures are known by their time stamps
// (the buffers' PTS, which the access units keep); whether a packet begins a new picture, by its
// RTP time stamp (the jitter buffer gives a retransmitted packet a PTS of its own).
//
// Threads: Packet and Lost on the streaming thread that carries the packets, Whole on the one
// that decodes; serialised inside.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kva {

class TPictureCompleteness {
public:
  static constexpr size_t KeptBroken = 64;

  // A packet of picture APicture (its PTS), with the RTP time stamp ARtpTime; AFinal: the
  // picture's marker.
  void Packet(uint64_t APicture, uint32_t ARtpTime, bool AFinal);
  // Packets were given up before the next one.
  void Lost();
  // False when picture APicture is known to have lost data.
  bool Whole(uint64_t APicture) const;
  // True when picture APicture lost nothing but its tail, which the car dropped.
  bool CutShort(uint64_t APicture) const;

private:
  struct TBroken {
    uint64_t Picture;
    bool OnlyCutShort;
  };
  void MarkBroken(uint64_t APicture, bool ACutShort = false);
  const TBroken* Find(uint64_t APicture) const;

  mutable std::mutex FLock;
  bool FLossPending = false;               // a loss since the last packet
  bool FFinalPacketsMarked = false;        // the car has marked a picture's final packet
  struct TOpenPicture {
    uint64_t Picture;
    uint32_t RtpTime;
  };
  std::optional<TOpenPicture> FOpen;       // the picture of the last packet, unless it was final
  std::deque<TBroken> FBroken;             // newest last
};

}  // namespace kva
