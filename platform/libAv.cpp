/*
 * Defines the deleter behind TAvPtr: each overload hands its pointer to the libav function that
 * frees that kind of object.
 */
#include "libAv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kva {

// These free functions take the pointer's address and clear the parameter copy, not the owner's
// pointer.
void TAvDeleter::operator()(AVCodecContext* ACodec) const { avcodec_free_context(&ACodec); }
void TAvDeleter::operator()(AVPacket* APacket) const { av_packet_free(&APacket); }
void TAvDeleter::operator()(AVFrame* AFrame) const { av_frame_free(&AFrame); }
void TAvDeleter::operator()(AVBufferRef* ABuffer) const { av_buffer_unref(&ABuffer); }
void TAvDeleter::operator()(SwsContext* AConverter) const { sws_freeContext(AConverter); }

}  // namespace kva
