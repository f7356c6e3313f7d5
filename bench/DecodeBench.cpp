// The decode path of the car's video: the time to decode one access unit with the agent's
// decoder (median, p99, and the session's average with the 20 worst left out), against plain
// libavcodec with the same settings decoding the same units in the same run, and GStreamer's
// avdec_h264 for reference; then the time of one CopyFrame into the 1280 x 640 frame texture
// (needs a display: run under xvfb-run).
//
//   bench/kva_decode_bench [frames per stream]
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "BenchUtil.h"
#include "infra/perfUtils.h"
#include "platform/Application.h"
#include "platform/Form3D.h"
#include "sim/H264Samples.h"
#include "video/FMXTextureBitmap.h"
#include "video/PicturePainter.h"
#include "video/libDecoderDxva.h"

using namespace kva;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a steady_clock span into fractional microseconds.
double Microseconds(Clock::duration ADuration) { return std::chrono::duration<double, std::micro>(ADuration).count(); }

struct TFigures {
  double Median, P99;
};

TFigures Summarise(std::vector<double> ASamples) {
  return {bench::Percentile(ASamples, 50), bench::Percentile(ASamples, 99)};
}

// Makes a fresh decoder for each call, so every round decodes the stream from its first unit. Each
// DecodeFrame call is timed. The truncated whole microseconds also go into AStats, which the
// caller shares across all four rounds; for example, 812.7 is added as 812.
std::vector<double> DecodeWithTheAgent(const std::vector<std::string>& AUnits, TStats& AStats) {
  TVideoDecoderDxva Decoder;
  Decoder.Init();
  std::vector<double> Samples;
  for (const std::string& Unit : AUnits) {
    const auto Start = Clock::now();
    Decoder.DecodeFrame(reinterpret_cast<const uint8_t*>(Unit.data()), static_cast<uint32_t>(Unit.size()), true);
    const double Taken = Microseconds(Clock::now() - Start);
    Samples.push_back(Taken);
    AStats.Add(static_cast<int32_t>(Taken));
  }
  return Samples;
}

std::vector<double> DecodeWithLibavcodec(const std::vector<std::string>& AUnits) {
  const AVCodec* Codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* Context = avcodec_alloc_context3(Codec);
  // A single thread with low delay means each frame is returned from the calls for its own packet,
  // so the time measured is per unit.
  Context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  Context->thread_count = 1;
  avcodec_open2(Context, Codec, nullptr);
  AVPacket* Packet = av_packet_alloc();
  AVFrame* Frame = av_frame_alloc();
  std::vector<double> Samples;
  for (const std::string& Unit : AUnits) {
    // libavcodec needs zeroed padding after the input. The copy is made before the clock starts,
    // and the size given excludes the padding.
    std::string Padded = Unit + std::string(AV_INPUT_BUFFER_PADDING_SIZE, '\0');
    const auto Start = Clock::now();
    Packet->data = reinterpret_cast<uint8_t*>(Padded.data());
    Packet->size = static_cast<int>(Unit.size());
    avcodec_send_packet(Context, Packet);
    while (avcodec_receive_frame(Context, Frame) == 0) av_frame_unref(Frame);
    Samples.push_back(Microseconds(Clock::now() - Start));
  }
  av_frame_free(&Frame);
  av_packet_free(&Packet);
  avcodec_free_context(&Context);
  return Samples;
}

// Average time per unit through appsrc ! h264parse ! avdec_h264 ! fakesink.
double DecodeWithAvdec(const std::vector<std::string>& AUnits) {
  GstElement* Pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "avdec_h264 max-threads=2 ! fakesink sync=false",
      nullptr);
  GstElement* Source = gst_bin_get_by_name(GST_BIN(Pipeline), "src");
  gst_element_set_state(Pipeline, GST_STATE_PLAYING);
  // One span covers pushing all units and waiting for end of stream, so parsing and pipeline
  // latency are included. The figure is an average: 300 units in 600000 us give 2000 us.
  const auto Start = Clock::now();
  for (const std::string& Unit : AUnits) {
    GstBuffer* Buffer = gst_buffer_new_memdup(Unit.data(), Unit.size());
    gst_app_src_push_buffer(GST_APP_SRC(Source), Buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(Source));
  GstBus* Bus = gst_element_get_bus(Pipeline);
  // Blocks until end of stream reaches the bus, after every unit has passed the sink.
  GstMessage* Message = gst_bus_timed_pop_filtered(Bus, GST_CLOCK_TIME_NONE, GST_MESSAGE_EOS);
  const double Total = Microseconds(Clock::now() - Start);
  gst_message_unref(Message);
  gst_object_unref(Bus);
  gst_element_set_state(Pipeline, GST_STATE_NULL);
  gst_object_unref(Source);
  gst_object_unref(Pipeline);
  return Total / static_cast<double>(AUnits.size());
}

// Bitrate is the pixel count over 250: 3686 for 1280x720 and 8294 for 1920x1080.
void DecodeFigures(int AWidth, int AHeight, int AFrames) {
  const auto Units = sim::MakeH264Sample(
      {.Width = AWidth, .Height = AHeight, .Frames = AFrames, .Pattern = "ball", .Bitrate = AWidth * AHeight / 250});
  // Alternating, and each first in turn, so that both meet the machine in the same state.
  std::vector<double> Agent, Plain;
  // This is shared by every agent round, so the 20 worst are dropped from all four rounds
  // together.
  TStats Stats(20);
  for (int Round = 0; Round < 4; ++Round) {
    std::vector<double> A, P;
    if (Round % 2 == 0) {
      A = DecodeWithTheAgent(Units, Stats);
      P = DecodeWithLibavcodec(Units);
    } else {
      P = DecodeWithLibavcodec(Units);
      A = DecodeWithTheAgent(Units, Stats);
    }
    // The samples from all rounds are pooled before the median and p99 are taken.
    Agent.insert(Agent.end(), A.begin(), A.end());
    Plain.insert(Plain.end(), P.begin(), P.end());
  }
  const TFigures Ours = Summarise(Agent), Theirs = Summarise(Plain);
  std::printf("%dx%d, %zu units x 4:\n", AWidth, AHeight, Units.size());
  std::printf("  agent's decoder:   median %7.1f us, p99 %7.1f us, average without the 20 worst %7.1f us\n",
              Ours.Median, Ours.P99, Stats.GetAverage());
  std::printf("  plain libavcodec:  median %7.1f us, p99 %7.1f us   (agent / plain: median %.3f, p99 %.3f)\n",
              Theirs.Median, Theirs.P99, Ours.Median / Theirs.Median, Ours.P99 / Theirs.P99);
  // The GStreamer figure comes from one run after the alternating rounds.
  std::printf("  GStreamer avdec_h264 (parse + decode, average): %7.1f us\n", DecodeWithAvdec(Units));
}

// Needs a window and its GL context. Failures surface as exceptions, which main catches.
void CopyFigures(int AFrames) {
  TApplication Application;
  TForm3D Form("decode bench", 320, 240);
  TFMXTextureBitmap Bitmap(PIXELFORMAT_ABGR, true, TMultisample::None);
  Bitmap.SetSize(1280, 640);
  Bitmap.ApplyContext(Form.Context());
  // The 1280x720 picture is drawn into the 1280x640 texture set above.
  const auto Units = sim::MakeH264Sample({.Width = 1280, .Height = 720, .Frames = AFrames, .Pattern = "ball"});
  TVideoDecoderDxva Decoder;
  Decoder.Init();
  TPicturePainter Painter;
  std::vector<double> Samples;
  for (const std::string& Unit : Units) {
    Decoder.DecodeFrame(reinterpret_cast<const uint8_t*>(Unit.data()), static_cast<uint32_t>(Unit.size()), true);
    // Finishing pending GL work first keeps it out of the timed copy.
    glFinish();
    const auto Start = Clock::now();
    Painter.CopyFrame(Decoder.Pictures(), nullptr);
    Painter.DrawInto(Bitmap.Texture2D());
    glFinish();  // the conversion done, not only queued
    Samples.push_back(Microseconds(Clock::now() - Start));
  }
  const TFigures Copy = Summarise(Samples);
  std::printf("CopyFrame of a 1280x720 picture into the 1280x640 frame texture (upload, convert, draw; %zu frames):\n"
              "  median %7.1f us, p99 %7.1f us\n",
              Units.size(), Copy.Median, Copy.P99);
}

}  // namespace

int main(int argc, char** argv) {
  const int Frames = argc > 1 ? std::atoi(argv[1]) : 300;
  // GStreamer must be initialised before DecodeWithAvdec builds its pipeline.
  gst_init(nullptr, nullptr);
  std::printf("H.264 decode time per access unit (software, one thread):\n");
  DecodeFigures(1280, 720, Frames);
  DecodeFigures(1920, 1080, Frames);
  try {
    // Capped at 200 frames. If no window can be made, the decode figures above are already printed
    // and only this line reports the failure.
    CopyFigures(std::min(Frames, 200));
  } catch (const std::exception& E) {
    std::printf("CopyFrame: not measured (%s)\n", E.what());
  }
  return 0;
}
