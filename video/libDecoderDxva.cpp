#include "libDecoderDxva.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "infra/LoggingThread.h"

namespace kva {

namespace {

std::string HexCode(int32_t ACode) {
  char Text[9];
  std::snprintf(Text, sizeof Text, "%08X", static_cast<uint32_t>(ACode));
  return Text;
}

// 100 ns units of the monotonic clock: the time stamp a unit gets when it comes in.
int64_t Now100ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         100;
}

// The render devices in the order they are tried.
std::vector<std::string> RenderDevices() {
  std::vector<std::string> Devices;
  std::error_code Ignored;
  for (const auto& Entry : std::filesystem::directory_iterator("/dev/dri", Ignored)) {
    if (Entry.path().filename().string().starts_with("renderD")) Devices.push_back(Entry.path().string());
  }
  std::sort(Devices.begin(), Devices.end());
  return Devices;
}

AVPixelFormat PreferVaapi(AVCodecContext*, const AVPixelFormat* AFormats) {
  for (const AVPixelFormat* Format = AFormats; *Format != AV_PIX_FMT_NONE; ++Format) {
    if (*Format == AV_PIX_FMT_VAAPI) return *Format;
  }
  return AFormats[0];
}

}  // namespace

TMftError::TMftError(int32_t ACode, const std::string& AErrorText)
    : std::runtime_error("MFT Error: " + HexCode(ACode) + " " + AErrorText), FCode(ACode) {}

int32_t CHECK_HR(int32_t AResult, const std::string& AErrorText) {
  if (AResult != 0) throw TMftError(AResult, AErrorText);
  return AResult;
}

TVideoDecoderDxva::TVideoDecoderDxva() = default;

TVideoDecoderDxva::~TVideoDecoderDxva() = default;

void TVideoDecoderDxva::Init() {
  const AVCodec* Codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!Codec) CHECK_HR(AVERROR_DECODER_NOT_FOUND, "Failed to create H264 decoder MFT");
  FContext.reset(avcodec_alloc_context3(Codec));
  FPacket.reset(av_packet_alloc());
  FFrame.reset(av_frame_alloc());
  FTransferred.reset(av_frame_alloc());
  if (!FContext || !FPacket || !FFrame || !FTransferred) CHECK_HR(AVERROR(ENOMEM), "Failed to create H264 decoder MFT");
  // Low delay: every picture leaves with the unit that completes it, never held back for
  // reordering. One thread: frame threads would hold pictures back, and with slice threads the
  // decoder turns its error concealment off, so that a slice that came whole but does not
  // decode leaves no mark on its picture (which would be shown, with all that refer to it).
  FContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
  FContext->thread_count = 1;
  // A stream that declares a larger picture is refused before the decoder allocates for it:
  // otherwise a car's (or an attacker's) sequence header could make it take gigabytes.
  FContext->max_pixels = MaxPicturePixels;
  std::string Device;
  for (const std::string& Candidate : RenderDevices()) {
    AVBufferRef* Created = nullptr;
    if (av_hwdevice_ctx_create(&Created, AV_HWDEVICE_TYPE_VAAPI, Candidate.c_str(), nullptr, 0) == 0) {
      FHardwareDevice.reset(Created);
      Device = Candidate;
      FContext->hw_device_ctx = av_buffer_ref(FHardwareDevice.get());
      FContext->get_format = &PreferVaapi;
      break;
    }
  }
  CHECK_HR(avcodec_open2(FContext.get(), Codec, nullptr), "Failed to open the H.264 decoder");
  Log("Decoder", Device.empty() ? "H.264 decoding in software" : "H.264 decoding with VA-API on " + Device);
}

void TVideoDecoderDxva::DecodeFrame(const uint8_t* AFrameBuffer, uint32_t ASize, bool AFrameStartIncluded,
                                    bool AMissingData) {
  if (!FContext) CHECK_HR(AVERROR(EINVAL), "Decoder not initialised");
  // The decoder takes whole units that begin with a start code: the start code owed after a
  // unit without its own goes in front of the next one, which makes the same byte stream.
  FInput.clear();
  if (FStartCodeOwed && !AFrameStartIncluded) FInput.assign(std::begin(cH264NalStart), std::end(cH264NalStart));
  FInput.insert(FInput.end(), AFrameBuffer, AFrameBuffer + ASize);
  FStartCodeOwed = !AFrameStartIncluded;
  if (ASize == 0) return;  // nothing but a start code: no picture can come of it
  const size_t Size = FInput.size();
  FInput.resize(Size + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  av_packet_unref(FPacket.get());
  FPacket->data = FInput.data();
  FPacket->size = static_cast<int>(Size);
  FPacket->pts = Now100ns();
  FMissingData = AMissingData;
  FKeyPictureBroken = false;
  // Data lost before this unit breaks the chain of references even when no picture comes of it.
  if (AMissingData) FChainBroken = true;
  const int Sent = avcodec_send_packet(FContext.get(), FPacket.get());
  FPacket->data = nullptr;
  FPacket->size = 0;
  // A unit the decoder refuses is dropped, as a refused input is: no picture comes of it, and
  // none that refers to it is whole.
  if (Sent == AVERROR_INVALIDDATA) {
    FChainBroken = true;
    return;
  }
  if (Sent != AVERROR(EAGAIN)) CHECK_HR(Sent, "Failed to process input");
  ReceivePictures();
}

void TVideoDecoderDxva::ReceivePictures() {
  for (;;) {
    const int Received = avcodec_receive_frame(FContext.get(), FFrame.get());
    if (Received == AVERROR(EAGAIN) || Received == AVERROR_EOF || Received == AVERROR_INVALIDDATA) return;
    CHECK_HR(Received, "H264 decoder MFT ProcessOutput failed");
    AVFrame* Source = FFrame.get();
    if (FFrame->format == AV_PIX_FMT_VAAPI) {
      av_frame_unref(FTransferred.get());
      const int Transferred = av_hwframe_transfer_data(FTransferred.get(), FFrame.get(), 0);
      if (Transferred < 0) av_frame_unref(FFrame.get());
      CHECK_HR(Transferred < 0 ? Transferred : 0, "Failed to get DX11 texture");
      av_frame_copy_props(FTransferred.get(), FFrame.get());
      Source = FTransferred.get();
    }
    // A picture with an error in it, or made of a unit that lacked data, breaks the chain of
    // references until a whole key picture: what refers to a broken picture is broken too.
    const bool Damaged = FMissingData || (FFrame->flags & AV_FRAME_FLAG_CORRUPT) || FFrame->decode_error_flags != 0;
    if (Damaged) {
      FChainBroken = true;
      FKeyPictureBroken = FKeyPictureBroken || FFrame->key_frame;
    } else if (FFrame->key_frame) {
      FChainBroken = false;
    }
    FLastPictureWhole = !FChainBroken;
    if (FChainBroken) {
      av_frame_unref(FFrame.get());
      ++FBrokenPictures;
      DoOnNewFrame(this);
      continue;
    }
    auto Picture = std::make_shared<TDecodedPicture>();
    Picture->Frame.reset(av_frame_clone(Source));  // a new reference to the same planes
    Picture->TimeStamp = FFrame->pts;
    Picture->Times = {Now100ns(), FCaptureTime};
    av_frame_unref(FFrame.get());
    if (!Picture->Frame) CHECK_HR(AVERROR(ENOMEM), "Failed to get sample buffer");
    FPictures.Publish(std::move(Picture));
    DoOnNewFrame(this);
  }
}

}  // namespace kva
