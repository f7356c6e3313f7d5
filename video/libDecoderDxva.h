// The H.264 decoder of the car's video: libavcodec's decoder set for low delay (one access
// unit in, its picture out within the same call), on the render device through VA-API when
// one opens, in software otherwise. Each whole picture goes to its hand-off (Pictures), where
// the window's painter takes the newest.
//
// Threads: Init, DecodeFrame and the OnNewFrame event run on the decoding thread (the video
// streaming thread); the hand-off and the counts may be read on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/libAv.h"
#include "video/PictureHandoff.h"

namespace kva {

// A failure of the decoding library: "MFT Error: <code as 8 upper-case hex digits> <step>".
class TMftError : public std::runtime_error {
public:
  TMftError(int32_t ACode, const std::string& AErrorText);
  int32_t Code() const { return FCode; }

private:
  int32_t FCode;
};

// AResult when it is 0; any other value raises TMftError with AErrorText.
int32_t CHECK_HR(int32_t AResult, const std::string& AErrorText);

class TVideoDecoderDxva {
public:
  using TNotifyEvent = TEvent<void(TVideoDecoderDxva* Sender)>;

  // The Annex B start code.
  static constexpr uint8_t cH264NalStart[4] = {0, 0, 0, 1};
  // The largest picture decoded (4096 x 2304, above 4K UHD); a larger one is refused.
  static constexpr int MaxPicturePixels = 4096 * 2304;

  TVideoDecoderDxva();
  ~TVideoDecoderDxva();
  TVideoDecoderDxva(const TVideoDecoderDxva&) = delete;
  TVideoDecoderDxva& operator=(const TVideoDecoderDxva&) = delete;

  // Opens the decoder; raises TMftError. Logs whether it decodes in hardware or software.
  void Init();
  void SetOnNewFrame(TNotifyEvent AHandler) { FOnNewFrame = std::move(AHandler); }

  // One access unit in byte-stream form. With AFrameStartIncluded false the unit lacks its
  // leading start code, which the call before it supplied: a start code goes after every such
  // unit. OnNewFrame is raised within the call for every picture it completes. A unit the
  // decoder refuses (corrupt, truncated) gives no picture; other failures raise TMftError.
  // AMissingData: the stream lost data before this unit (a packet that never came).
  //
  // A picture that is broken (the decoder concealed an error in it, or the unit lacked data)
  // breaks the chain of references: it and every picture after it count as broken until a
  // whole key picture. Broken pictures raise OnNewFrame too (LastPictureWhole says which they
  // are) but never go to the hand-off: the last whole picture stays.
  void DecodeFrame(const uint8_t* AFrameBuffer, uint32_t ASize, bool AFrameStartIncluded, bool AMissingData = false);
  // Within OnNewFrame: the picture is whole.
  bool LastPictureWhole() const { return FLastPictureWhole; }
  // Decoding thread: no picture can be whole until a key picture comes (also before the first).
  bool AwaitingKeyPicture() const { return FChainBroken; }
  // Decoding thread: the last unit was a key picture that came broken (the answer to a request
  // for one, most likely: it is no use waiting for that answer any more).
  bool KeyPictureBroken() const { return FKeyPictureBroken; }
  // Pictures decoded broken, and never shown (any thread).
  uint64_t BrokenPictures() const { return FBrokenPictures; }

  // Decoding thread: the car's capture time of the units that follow (see TPictureTimes).
  void SetCaptureTime(int64_t ACaptured) { FCaptureTime = ACaptured; }

  bool HardwareDecoding() const { return FHardwareDevice != nullptr; }
  // The hand-off of the newest whole picture (any thread).
  TPictureHandoff& Pictures() { return FPictures; }

protected:
  void DoOnNewFrame(TVideoDecoderDxva* Sender) { FOnNewFrame(Sender); }

private:
  void ReceivePictures();

  TNotifyEvent FOnNewFrame;
  TAvPtr<AVCodecContext> FContext;
  TAvPtr<AVBufferRef> FHardwareDevice;
  TAvPtr<AVPacket> FPacket;
  TAvPtr<AVFrame> FFrame;
  TAvPtr<AVFrame> FTransferred;  // a hardware picture brought to main memory
  std::vector<uint8_t> FInput;      // the unit as the decoder takes it, padded
  bool FStartCodeOwed = false;      // the unit before lacked the start code of this one
  int64_t FCaptureTime = 0;
  bool FMissingData = false;        // the unit being decoded
  // No whole key picture since a broken one, or since the stream began: a stream whose first
  // key picture was lost has nothing to refer to (its units are refused) until one comes.
  bool FChainBroken = true;
  bool FLastPictureWhole = true;    // the decoding thread's
  bool FKeyPictureBroken = false;   // the decoding thread's: of the last unit
  std::atomic<uint64_t> FBrokenPictures{0};

  TPictureHandoff FPictures;
};

}  // namespace kva
