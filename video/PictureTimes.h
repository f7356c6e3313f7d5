// The times of a decoded picture, as the decoder hands them on.
#pragma once

#include <cstdint>

namespace kva {

// When a picture came out of the decoder (100 ns units of the monotonic clock), and when the car
// captured it (microseconds since 1970 by the car's clock; 0: the car did not say).
struct TPictureTimes {
  int64_t Decoded = 0;
  int64_t Captured = 0;
};

}  // namespace kva
