// The base of the video decoders; it declares nothing of its own.
#pragma once

namespace kva {

class TVideoDecoder {
public:
  virtual ~TVideoDecoder() = default;
};

}  // namespace kva
