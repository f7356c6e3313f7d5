// One owner per libav object the programs hold: a codec, a packet, a picture, a buffer
// reference, a picture converter. TAvPtr<AVFrame> frees its picture with av_frame_free, and so on.
#pragma once

#include <memory>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kva {

struct TAvDeleter {
  void operator()(AVCodecContext* ACodec) const;
  void operator()(AVPacket* APacket) const;
  void operator()(AVFrame* AFrame) const;
  void operator()(AVBufferRef* ABuffer) const;
  void operator()(SwsContext* AConverter) const;
};
template <typename T>
using TAvPtr = std::unique_ptr<T, TAvDeleter>;

}  // namespace kva
