// The H.264 decoder of the car's video: libavcodec's decoder set for low delay (one access
// unit in, its picture out within the same call), on the render device through VA-API when
// one opens, in software otherwise. The newest picture is kept for the UI thread, which takes
// it (CopyFrame) and draws it from its planes into the window (DrawFrame, through
// TVideoProcessor); it is converted into a texture only where one is wanted (CopyFrameAgain:
// the AI bridge's frame, the picture kept when a drive ends).
//
// Threads: Init, DecodeFrame and the OnNewFrame event run on the decoding thread (the video
// streaming thread), CopyFrame on the UI thread with the window's GL context current. The
// newest picture passes between them by reference: the decoder never waits for a frame to be
// drawn, and a picture being converted is never freed or half replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/GL.h"
#include "platform/libAv.h"
#include "video/PictureTimes.h"
#include "video/VideoProcessor.h"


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

class TVideoProcessor;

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
  // are) but are never handed to CopyFrame: the last whole picture stays.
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

  // UI thread: converts the newest picture into ATexture2D (an RGBA texture; with 0 it only
  // takes the picture, for DrawFrame and CopyFrameAgain) and stores its
  // time stamp (100 ns units of the monotonic clock, taken when its unit came in) in
  // ATimeStamp, and its other times in ATimes when given. False, target and times untouched,
  // before the first picture or on any failure.
  bool CopyFrame(GLuint ATexture2D, int64_t* ATimeStamp, TPictureTimes* ATimes = nullptr);
  // Converts the picture CopyFrame copied last into another texture (at that texture's size).
  bool CopyFrameAgain(GLuint ATexture2D);
  // Draws the picture CopyFrame copied last into the current framebuffer (see
  // TVideoProcessor::DrawPicture). False before the first.
  bool DrawFrame(const TVideoProcessor::TQuad& ASource, const TVideoProcessor::TQuad& ADestination, float ABrightness);
  // Decoding thread: the car's capture time of the units that follow (see TPictureTimes).
  void SetCaptureTime(int64_t ACaptured) { FCaptureTime = ACaptured; }
  // UI thread: makes the converter fit pictures of this size (again when the size changes).
  void InitializeID3D11VideoProcessor(int AWidth, int AHeight);

  bool HardwareDecoding() const { return FHardwareDevice != nullptr; }
  // Pictures a newer one replaced before CopyFrame took them (any thread).
  uint64_t ReplacedPictures() const { return FReplaced; }
  // The size the converter was made for (0 before the first), and how often it was made.
  int ProcessorWidth() const;
  int ProcessorHeight() const;
  int ProcessorCreations() const { return FProcessorCreations; }

protected:
  void DoOnNewFrame(TVideoDecoderDxva* Sender) { FOnNewFrame(Sender); }

private:
  struct TPicture;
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

  mutable std::mutex FPictureLock;  // the hand-over of the newest picture
  std::shared_ptr<const TPicture> FNewest;
  std::atomic<uint64_t> FReplaced{0};

  std::unique_ptr<TVideoProcessor> FProcessor;  // UI thread only
  std::shared_ptr<const TPicture> FUploaded;     // UI thread only: the picture the processor holds
  int FProcessorCreations = 0;
};

}  // namespace kva
