/*
 * Reads a drive's raw H.264 file, turns its pictures into other sizes or formats, and writes them
 * out as MP4 or PNG. TH264Reader feeds one demuxed unit at a time to a low-delay decoder.
 * TPictureCursor wraps the reader to reach any picture by index, noting each key frame's byte
 * offset so it can seek back to one. TMp4Writer either copies the reader's units under new
 * microsecond times or encodes pictures through its own TPictureScaler. WritePng converts with a
 * scaler the caller owns. Every libav failure goes through Check or Made and becomes
 * std::runtime_error.
 */
#include "VideoFiles.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <stb_image_write.h>

namespace kva::dataset {

namespace {

// Both the encoder and the stream ask for this time base, so log times in microseconds need no
// conversion; the muxer may still change the stream's base at avformat_write_header, which is why
// packet times are rescaled.
constexpr AVRational Microseconds{1, 1000000};

// Non-negative results pass through unchanged so callers can use them; a negative libav code
// raises an error made of AWhat and libav's own description.
int Check(int AResult, std::string_view AWhat) {
  if (AResult >= 0) return AResult;
  char Text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(AResult, Text, sizeof Text);
  throw std::runtime_error(std::string(AWhat) + ": " + Text);
}

// A null result from an allocation or a lookup is raised as an error naming AWhat.
template <typename T>
T* Made(T* AObject, std::string_view AWhat) {
  if (!AObject) throw std::runtime_error(std::string(AWhat) + ": out of memory");
  return AObject;
}

}  // namespace

// avformat_close_input nulls only this local copy of the pointer; the unique_ptr itself is being
// destroyed anyway.
void TAvDeleter::operator()(AVFormatContext* AInput) const { avformat_close_input(&AInput); }

// pb is set only once avio_open succeeded, so a writer that failed before opening its file frees
// only the context.
void TMuxerDeleter::operator()(AVFormatContext* AOutput) const {
  if (AOutput->pb) avio_closep(&AOutput->pb);
  avformat_free_context(AOutput);
}

TH264Reader::TH264Reader(const std::string& AFileName) {
  AVFormatContext* Format = nullptr;
  // The "h264" demuxer is forced, so the raw file is read as H.264 whatever its extension.
  Check(avformat_open_input(&Format, AFileName.c_str(), av_find_input_format("h264"), nullptr), AFileName);
  FFormat.reset(Format);
  // Reads the first units for the sequence header, which an MP4 copy needs; the reads that
  // follow return them again.
  Check(avformat_find_stream_info(Format, nullptr), AFileName);
  if (Format->nb_streams != 1) throw std::runtime_error(AFileName + ": not one H.264 stream");
  const AVCodec* Codec = Made(avcodec_find_decoder(AV_CODEC_ID_H264), "H.264 decoder");
  FDecoder.reset(Made(avcodec_alloc_context3(Codec), "H.264 decoder"));
  Check(avcodec_parameters_to_context(FDecoder.get(), Format->streams[0]->codecpar), "H.264 decoder");
  // As the agent decodes: every picture leaves with the unit that completes it.
  FDecoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threading keeps one unit in and one picture out; frame threading would hold pictures
  // back by several units.
  FDecoder->thread_type = FF_THREAD_SLICE;
  FDecoder->max_pixels = 4096 * 2304;
  Check(avcodec_open2(FDecoder.get(), Codec, nullptr), "H.264 decoder");
  FPacket.reset(Made(av_packet_alloc(), "packet"));
  FFrame.reset(Made(av_frame_alloc(), "picture"));
}

const AVStream* TH264Reader::Stream() const { return FFormat->streams[0]; }

// The previous unit and picture are released first, so Picture() never returns a stale one after a
// refused or incomplete unit.
bool TH264Reader::Next() {
  av_packet_unref(FPacket.get());
  av_frame_unref(FFrame.get());
  FHasPicture = false;
  const int Read = av_read_frame(FFormat.get(), FPacket.get());
  if (Read == AVERROR_EOF) return false;
  Check(Read, "reading the video");
  const int Sent = avcodec_send_packet(FDecoder.get(), FPacket.get());
  // A refused unit is counted, and true is still returned, so reading goes on past damage with no
  // picture.
  if (Sent == AVERROR_INVALIDDATA) {
    ++FRefused;
    return true;
  }
  Check(Sent, "decoding the video");
  const int Received = avcodec_receive_frame(FDecoder.get(), FFrame.get());
  FHasPicture = Received >= 0;
  // EAGAIN means the unit completed no picture yet; neither it nor invalid data stops the read.
  if (Received < 0 && Received != AVERROR(EAGAIN) && Received != AVERROR_INVALIDDATA) Check(Received, "decoding the video");
  return true;
}

// Flushing drops reference pictures from before the seek, so decoding restarts as from the file's
// start.
void TH264Reader::SeekTo(int64_t APosition) {
  av_packet_unref(FPacket.get());
  av_frame_unref(FFrame.get());
  FHasPicture = false;
  Check(avformat_seek_file(FFormat.get(), 0, APosition, APosition, APosition, AVSEEK_FLAG_BYTE), "seeking in the video");
  avcodec_flush_buffers(FDecoder.get());
}

const AVFrame* TPictureCursor::Go(size_t AIndex) {
  // Asking again for the picture just returned costs nothing, as the reader still holds it.
  if (FNext > 0 && AIndex == FNext - 1 && FVideo.Picture()) return FVideo.Picture();
  // Going back: upper_bound finds the first key after AIndex, and its predecessor is the last key
  // at or before it. With keys {0→0, 30→9000} and FNext 50, Go(40) seeks to byte 9000 and restarts
  // at index 30; with no key at or before AIndex, reading restarts at byte 0, index 0.
  if (AIndex < FNext) {
    const auto After = FKeys.upper_bound(AIndex);
    const bool FromStart = After == FKeys.begin();
    FVideo.SeekTo(FromStart ? 0 : std::prev(After)->second);
    FNext = FromStart ? 0 : std::prev(After)->first;
  }
  while (FNext <= AIndex) {
    if (!FVideo.Next()) return nullptr;
    // Units without a picture do not advance the index, so indexes count pictures, not units.
    if (!FVideo.Picture()) continue;
    const AVPacket* Unit = FVideo.Unit();
    // emplace keeps the first entry, so rereading a key after a seek changes nothing.
    if ((Unit->flags & AV_PKT_FLAG_KEY) && Unit->pos >= 0) FKeys.emplace(FNext, Unit->pos);
    ++FNext;
  }
  return FVideo.Picture();
}

TPictureScaler::TPictureScaler(TFrameSize ASize, int APixelFormat)
    : FSize(ASize), FPixelFormat(APixelFormat), FScaled(Made(av_frame_alloc(), "picture")) {
  FScaled->width = ASize.Width;
  FScaled->height = ASize.Height;
  FScaled->format = APixelFormat;
  Check(av_frame_get_buffer(FScaled.get(), 0), "picture");
}

// sws_getCachedContext reuses the converter while the source's size and format stay the same;
// release() hands it over, since the call may free it.
const AVFrame* TPictureScaler::Scale(const AVFrame* APicture) {
  // Area averaging down, as a dataset of smaller pictures wants; the converter follows a
  // change of the source's size.
  FContext.reset(sws_getCachedContext(FContext.release(), APicture->width, APicture->height,
                                      static_cast<AVPixelFormat>(APicture->format), FSize.Width, FSize.Height,
                                      static_cast<AVPixelFormat>(FPixelFormat), SWS_AREA, nullptr, nullptr, nullptr));
  if (!FContext) throw std::runtime_error("no conversion of the pictures to the frame size");
  // The encoder may still reference the previous output; make_writable gives it fresh memory
  // rather than overwriting that picture.
  Check(av_frame_make_writable(FScaled.get()), "picture");
  sws_scale(FContext.get(), APicture->data, APicture->linesize, 0, APicture->height, FScaled->data, FScaled->linesize);
  return FScaled.get();
}

void TMp4Writer::Open(const std::string& AFileName) {
  AVFormatContext* Output = nullptr;
  Check(avformat_alloc_output_context2(&Output, nullptr, "mp4", AFileName.c_str()), AFileName);
  FOutput.reset(Output);
  FStream = Made(avformat_new_stream(Output, nullptr), AFileName);
  FStream->time_base = Microseconds;
  FPacket.reset(Made(av_packet_alloc(), "packet"));
}

TMp4Writer::TMp4Writer(const std::string& AFileName, const AVStream* AStream) {
  Open(AFileName);
  Check(avcodec_parameters_copy(FStream->codecpar, AStream->codecpar), AFileName);
  // A zero tag lets the MP4 muxer choose its own tag instead of the raw input's.
  FStream->codecpar->codec_tag = 0;
  Check(avio_open(&FOutput->pb, AFileName.c_str(), AVIO_FLAG_WRITE), AFileName);
  Check(avformat_write_header(FOutput.get(), nullptr), AFileName);
}

TMp4Writer::TMp4Writer(const std::string& AFileName, TFrameSize ASize, double AFramesPerSecond) {
  Open(AFileName);
  const AVCodec* Codec = Made(avcodec_find_encoder(AV_CODEC_ID_H264), "H.264 encoder");
  FEncoder.reset(Made(avcodec_alloc_context3(Codec), "H.264 encoder"));
  FEncoder->width = ASize.Width;
  FEncoder->height = ASize.Height;
  FEncoder->pix_fmt = AV_PIX_FMT_YUV420P;
  FEncoder->time_base = Microseconds;
  // A rate of 0 or less falls back to 30; otherwise it becomes a fraction with a denominator of at
  // most 1000, e.g. 25 → 25/1.
  FEncoder->framerate = av_d2q(AFramesPerSecond > 0 ? AFramesPerSecond : 30, 1000);
  FEncoder->max_b_frames = 0;  // the units' order is the pictures' order, as recorded
  // MP4 wants the sequence header in the container's extradata rather than repeated in the stream.
  if (FOutput->oformat->flags & AVFMT_GLOBALHEADER) FEncoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(FEncoder->priv_data, "preset", "veryfast", 0);
  av_opt_set(FEncoder->priv_data, "crf", "20", 0);
  Check(avcodec_open2(FEncoder.get(), Codec, nullptr), "H.264 encoder");
  Check(avcodec_parameters_from_context(FStream->codecpar, FEncoder.get()), AFileName);
  FScaler = std::make_unique<TPictureScaler>(ASize, AV_PIX_FMT_YUV420P);
  Check(avio_open(&FOutput->pb, AFileName.c_str(), AVIO_FLAG_WRITE), AFileName);
  Check(avformat_write_header(FOutput.get(), nullptr), AFileName);
}

// Times given as 1000, 1000, 999 are written as 1000, 1001, 1002; since FLastTimeUs starts at -1,
// a negative first time becomes 0.
void TMp4Writer::WriteUnit(const AVPacket* AUnit, int64_t ATimeUs) {
  // Strictly rising times: two frames logged in the same microsecond still get their own.
  FLastTimeUs = std::max(ATimeUs, FLastTimeUs + 1);
  Check(av_packet_ref(FPacket.get(), AUnit), "packet");
  FPacket->stream_index = FStream->index;
  // pts equals dts: each picture is shown in the order it is decoded.
  FPacket->pts = FPacket->dts = av_rescale_q(FLastTimeUs, Microseconds, FStream->time_base);
  FPacket->duration = 0;
  // The input's byte position means nothing in the output file.
  FPacket->pos = -1;
  Check(av_interleaved_write_frame(FOutput.get(), FPacket.get()), "writing the MP4 file");
}

void TMp4Writer::WritePicture(const AVFrame* APicture, int64_t ATimeUs) {
  FLastTimeUs = std::max(ATimeUs, FLastTimeUs + 1);
  // Scale returns the scaler's own frame, so setting its pts here is allowed.
  AVFrame* Scaled = const_cast<AVFrame*>(FScaler->Scale(APicture));
  Scaled->pts = FLastTimeUs;
  Check(avcodec_send_frame(FEncoder.get(), Scaled), "encoding the video");
  WriteEncoded();
}

void TMp4Writer::WriteEncoded() {
  for (;;) {
    const int Received = avcodec_receive_packet(FEncoder.get(), FPacket.get());
    // EAGAIN: the encoder needs more pictures; EOF comes only after the flush in Finish.
    if (Received == AVERROR(EAGAIN) || Received == AVERROR_EOF) return;
    Check(Received, "encoding the video");
    FPacket->stream_index = FStream->index;
    av_packet_rescale_ts(FPacket.get(), FEncoder->time_base, FStream->time_base);
    Check(av_interleaved_write_frame(FOutput.get(), FPacket.get()), "writing the MP4 file");
  }
}

// A second call does nothing; sending null drains the pictures the encoder delayed, and the
// trailer writes the MP4's index, without which the file has none.
void TMp4Writer::Finish() {
  if (FFinished) return;
  FFinished = true;
  if (FEncoder) {
    Check(avcodec_send_frame(FEncoder.get(), nullptr), "encoding the video");
    WriteEncoded();
  }
  Check(av_write_trailer(FOutput.get()), "writing the MP4 file");
}

void WritePng(const std::string& AFileName, const AVFrame* APicture, TPictureScaler& AScaler) {
  const AVFrame* Rgb = AScaler.Scale(APicture);
  // Every row filtered by the row above: a reader of a few lines (examples/toy_model.py)
  // undoes it with whole-row arithmetic, at little cost in size.
  stbi_write_force_png_filter = 2;
  // Three channels assume the scaler gives packed 8-bit RGB; passing the line size as the stride
  // skips the rows' padding.
  if (!stbi_write_png(AFileName.c_str(), Rgb->width, Rgb->height, 3, Rgb->data[0], Rgb->linesize[0])) {
    throw std::runtime_error(AFileName + ": cannot be written");
  }
}

}  // namespace kva::dataset
