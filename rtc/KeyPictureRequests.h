// When the car is asked for a key picture. After a loss the decoder's pictures stay broken until
// a key picture: the car is asked at once, again while none comes (a request, or its answer, may
// be lost too), and at once when the key picture that came was broken itself. A picture the car
// cut short is followed by the one that cut it, as a rule the key picture it was dropped for:
// the car is asked only if that one does not mend the pictures (a request at once would make it
// send a second key picture at once, which a narrow link pays for). How long a key picture took
// to come after the first request tells the jitter buffers what a packet given up costs.
//
// Threads: the one that decodes.
#pragma once

#include <chrono>
#include <optional>

namespace kva {

class TKeyPictureRequests {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds Period{500};  // between two requests while none comes

  // The decoder's state after the unit it just took.
  struct TUnit {
    bool AwaitingKeyPicture = false;  // the pictures are broken until a key picture
    bool CutShort = false;            // the unit lost nothing but a tail the car dropped
    bool KeyPictureBroken = false;    // the unit was a key picture that came broken
  };
  struct TAfterUnit {
    bool Ask = false;                       // ask the car for a key picture now
    std::optional<double> KeyPictureCameMs;  // a key picture mended the pictures, this long after the first request
  };

  TAfterUnit AfterUnit(const TUnit& AUnit, TClock::time_point ANow);

private:
  std::optional<TClock::time_point> FAsked;
  std::optional<TClock::time_point> FAwaitedSince;  // the first request since the pictures broke
};

}  // namespace kva
