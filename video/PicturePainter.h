// The window's painter of the car's pictures: takes the newest picture from a hand-off, uploads it
// once into its video processor, and draws it into the window at the size it is shown, or into a
// texture where one is wanted (the AI bridge's frame, the picture kept when a drive ends).
//
// Threads: UI thread only, with the window's GL context current (the processor is made at the
// first picture, and again when the pictures' size changes).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/GL.h"
#include "video/PictureHandoff.h"
#include "video/VideoProcessor.h"

namespace kva {

class TPicturePainter {
public:
  TPicturePainter();
  ~TPicturePainter();
  TPicturePainter(const TPicturePainter&) = delete;
  TPicturePainter& operator=(const TPicturePainter&) = delete;

  // Copies the newest picture of ASource into the processor's textures (a picture already copied
  // is not uploaded again), with when its unit came in (100 ns units of the monotonic clock) into
  // ATimeStamp and its other times into ATimes when given. False, times untouched, before the
  // first picture or on any failure (logged), and the picture copied before stays.
  bool CopyFrame(TPictureHandoff& ASource, int64_t* ATimeStamp, TPictureTimes* ATimes = nullptr);
  // Converts the picture copied last into the whole of ATexture2D, at that texture's size.
  bool DrawInto(GLuint ATexture2D);
  // Draws the picture copied last into the current framebuffer (see
  // TVideoProcessor::DrawPicture). False when there is none.
  bool DrawFrame(const TVideoProcessor::TQuad& ASource, const TVideoProcessor::TQuad& ADestination, float ABrightness);
  // The drive's pictures have ended: nothing is drawn until the next CopyFrame.
  void Forget() { FCopied.reset(); }

  // Makes the processor fit pictures of this size (again when the size changes).
  void InitializeID3D11VideoProcessor(int AWidth, int AHeight);
  // The size of the picture copied last; empty when there is none.
  TPictureSize PictureSize() const;
  // How often the processor was made.
  int ProcessorCreations() const { return FProcessorCreations; }

private:
  std::unique_ptr<TVideoProcessor> FProcessor;
  std::shared_ptr<const TDecodedPicture> FCopied;  // the picture the processor holds
  int FProcessorCreations = 0;
};

}  // namespace kva
