/*
 * Turns the handoff's newest picture into textures through one video processor, which is remade
 * only when the picture size changes; CopyFrame uploads each picture once, and DrawInto and
 * DrawFrame then draw that upload as often as asked.
 */
#include "PicturePainter.h"

#include <exception>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "infra/LoggingThread.h"

namespace kva {

TPicturePainter::TPicturePainter() = default;

TPicturePainter::~TPicturePainter() = default;

bool TPicturePainter::CopyFrame(TPictureHandoff& ASource, int64_t* ATimeStamp, TPictureTimes* ATimes) {
  try {
    std::shared_ptr<const TDecodedPicture> Picture = ASource.Take();
    if (!Picture) return false;
    // A picture that is already uploaded is not uploaded again, but its times are still reported.
    if (Picture != FCopied) {
      InitializeID3D11VideoProcessor(Picture->Frame->width, Picture->Frame->height);
      // Cleared before the upload, so a failed upload leaves nothing copied and later draws return
      // false.
      FCopied.reset();
      if (!FProcessor->Upload(*Picture->Frame)) return false;
      FCopied = std::move(Picture);
    }
    if (ATimeStamp) *ATimeStamp = FCopied->TimeStamp;
    if (ATimes) *ATimes = FCopied->Times;
    return true;
  } catch (const std::exception& E) {
    Log("Decoder", std::string("CopyFrame: ") + E.what());
    return false;
  }
}

bool TPicturePainter::DrawInto(GLuint ATexture2D) {
  return FCopied && ATexture2D != 0 && FProcessor->Draw(ATexture2D);
}

bool TPicturePainter::DrawFrame(const TVideoProcessor::TQuad& ASource, const TVideoProcessor::TQuad& ADestination,
                                float ABrightness) {
  return FCopied && FProcessor->DrawPicture(ASource, ADestination, ABrightness);
}

void TPicturePainter::InitializeID3D11VideoProcessor(int AWidth, int AHeight) {
  // Matching sizes keep the processor; for example, 320x240 followed by 640x360 makes two
  // processors, as ProcessorCreations counts.
  if (FProcessor && FProcessor->Width() == AWidth && FProcessor->Height() == AHeight) return;
  FCopied.reset();
  FProcessor.reset();
  FProcessor = std::make_unique<TVideoProcessor>(AWidth, AHeight, ConversionSiteOfRenderer());
  ++FProcessorCreations;
}

TPictureSize TPicturePainter::PictureSize() const {
  return FCopied ? TPictureSize{FProcessor->Width(), FProcessor->Height()} : TPictureSize{};
}

}  // namespace kva
