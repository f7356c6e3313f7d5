// The video side of a dataset: reading a drive's raw H.264 recording unit by unit with its
// pictures, and writing an episode as an MP4 file (the units copied, or pictures re-encoded at
// another size) or as PNG images. Failures of the libraries raise std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/libAv.h"

struct AVFormatContext;
struct AVStream;

namespace kva::dataset {

// Frees what the libraries allocate: the platform's owners (a codec, a packet, a picture, a
// converter), and an input file.
struct TAvDeleter : kva::TAvDeleter {
  using kva::TAvDeleter::operator();
  void operator()(AVFormatContext* AInput) const;
};
// Closes and frees an output file.
struct TMuxerDeleter {
  void operator()(AVFormatContext* AOutput) const;
};
template <typename T>
using TAvPtr = std::unique_ptr<T, TAvDeleter>;

struct TFrameSize {
  int Width = 0, Height = 0;
  bool operator==(const TFrameSize&) const = default;
};

// A raw H.264 file (start codes, as the agent records it), split into access units and
// decoded as the agent decodes: one unit in, its picture out.
class TH264Reader {
public:
  explicit TH264Reader(const std::string& AFileName);

  // Reads the next unit and decodes it; false at the end of the file. Picture() is the
  // picture the unit completed, or null when it completed none (a broken or cut unit).
  bool Next();
  // Goes back (or on) to the unit at APosition, a byte offset a unit read before had (its
  // "pos"): the next Next reads it, decoded from there as from the start. A key frame's
  // position gives its picture and those after it.
  void SeekTo(int64_t APosition);
  const AVPacket* Unit() const { return FPacket.get(); }
  const AVFrame* Picture() const { return FHasPicture ? FFrame.get() : nullptr; }
  const AVStream* Stream() const;
  // Units the decoder refused.
  uint64_t Refused() const { return FRefused; }

private:
  TAvPtr<AVFormatContext> FFormat;
  TAvPtr<AVCodecContext> FDecoder;
  TAvPtr<AVPacket> FPacket;
  TAvPtr<AVFrame> FFrame;
  bool FHasPicture = false;
  uint64_t FRefused = 0;
};

// A recording's pictures by their index (the log's frames in order): read on in order, and
// found again from the last key frame before when a viewer goes back (a drive is too long to
// keep its pictures).
class TPictureCursor {
public:
  explicit TPictureCursor(const std::string& AFileName) : FVideo(AFileName) {}

  // The picture of index AIndex; null when the video ends before it. Valid until the next call.
  const AVFrame* Go(size_t AIndex);

private:
  TH264Reader FVideo;
  size_t FNext = 0;                 // the index of the next picture read
  std::map<size_t, int64_t> FKeys;  // key pictures seen: index, and the byte where their unit starts
};

// Converts pictures to another size and pixel format.
class TPictureScaler {
public:
  TPictureScaler(TFrameSize ASize, int APixelFormat);
  // The picture at the size and format; valid until the next call.
  const AVFrame* Scale(const AVFrame* APicture);

private:
  TFrameSize FSize;
  int FPixelFormat;
  TAvPtr<SwsContext> FContext;
  TAvPtr<AVFrame> FScaled;
};

// An MP4 file of one episode. Copying keeps the units as recorded (no re-encoding; the first
// unit written must be a key frame); encoding makes H.264 of the pictures at ASize. Times are
// microseconds from the episode's first frame, so that the video's picture i has the time of
// the table's row i.
class TMp4Writer {
public:
  // Copies the units of AStream.
  TMp4Writer(const std::string& AFileName, const AVStream* AStream);
  // Encodes pictures at ASize, about AFramesPerSecond.
  TMp4Writer(const std::string& AFileName, TFrameSize ASize, double AFramesPerSecond);

  void WriteUnit(const AVPacket* AUnit, int64_t ATimeUs);
  void WritePicture(const AVFrame* APicture, int64_t ATimeUs);
  // Writes what the encoder holds and the file's index.
  void Finish();

private:
  void Open(const std::string& AFileName);
  void WriteEncoded();

  std::unique_ptr<AVFormatContext, TMuxerDeleter> FOutput;
  AVStream* FStream = nullptr;  // of FOutput
  TAvPtr<AVCodecContext> FEncoder;
  std::unique_ptr<TPictureScaler> FScaler;
  TAvPtr<AVPacket> FPacket;
  int64_t FLastTimeUs = -1;
  bool FFinished = false;
};

// Writes a picture as an 8-bit RGB PNG file at ASize.
void WritePng(const std::string& AFileName, const AVFrame* APicture, TPictureScaler& AScaler);

}  // namespace kva::dataset
