/*
 * Builds a GStreamer pipeline from a launch text: videotestsrc, then videoconvert to I420, then
 * x264enc, then an appsink. It pulls the encoded output into one string per access unit. When
 * picture codes are wanted, a buffer probe on the identity element named "converted" draws each
 * frame's number into the luma plane before encoding. The pipeline runs until the test source has
 * sent all its buffers. It is stopped before the units are counted against the frames asked for.
 */
#include "H264Samples.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <stdexcept>

#include "PictureCode.h"
#include "platform/libGStreamer.h"

namespace kva::sim {

namespace {

// Draws each I420 picture's frame number into it on its way to the encoder.
void DrawFrameNumbers(GstElement* AConverter, const TH264SampleOptions& AOptions) {
  // The probe stays on this pad for the pipeline's life; the counter it owns is freed by the
  // destroy callback when the probe goes.
  const TGstPadPtr Pad(gst_element_get_static_pad(AConverter, "src"));
  struct TCounter {
    int Width, Height;
    uint32_t Frame = 0;
  };
  gst_pad_add_probe(
      Pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* AInfo, gpointer ACounter) -> GstPadProbeReturn {
        auto& Counter = *static_cast<TCounter*>(ACounter);
        // Making the buffer writable may hand back a copy, so the probe's data is pointed at it
        // and downstream elements get the drawn picture.
        GstBuffer* Buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(AInfo));
        GST_PAD_PROBE_INFO_DATA(AInfo) = Buffer;
        GstMapInfo Map;
        // For a width of 318 the luma rows lie 320 bytes apart; Frame starts at 0 and goes up by
        // one per drawn picture.
        if (gst_buffer_map(Buffer, &Map, GST_MAP_WRITE)) {
          // I420 as videoconvert lays it out: the luma plane first, rows rounded up to 4 bytes.
          DrawPictureCode(Map.data, GST_ROUND_UP_4(Counter.Width), Counter.Width, Counter.Height,
                          {.Frame = Counter.Frame++});
          gst_buffer_unmap(Buffer, &Map);
        }
        return GST_PAD_PROBE_OK;
      },
      new TCounter{AOptions.Width, AOptions.Height}, +[](gpointer ACounter) { delete static_cast<TCounter*>(ACounter); });
}

}  // namespace

std::vector<std::string> MakeH264Sample(const TH264SampleOptions& AOptions) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  char Color[16];
  // The colour goes out as 0xAARRGGBB with full alpha and bits above the low 24 dropped, so
  // 0x12345678 becomes 0xff345678, ten characters that fit the buffer with its terminator.
  std::snprintf(Color, sizeof Color, "0xff%06x", AOptions.Color & 0xFFFFFF);
  std::string Launch = "videotestsrc num-buffers=" + std::to_string(AOptions.Frames) + " pattern=" + AOptions.Pattern;
  if (AOptions.Pattern == "solid-color") Launch += std::string(" foreground-color=") + Color;
  Launch += " ! video/x-raw,format=RGB,width=" + std::to_string(AOptions.Width) +
            ",height=" + std::to_string(AOptions.Height) + ",framerate=" + std::to_string(AOptions.Framerate) +
            "/1 ! videoconvert ! video/x-raw,format=I420";
  if (!AOptions.Colorimetry.empty()) Launch += ",colorimetry=" + AOptions.Colorimetry;
  Launch += " ! identity name=converted";
  Launch += " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(AOptions.KeyInterval) +
            " bitrate=" + std::to_string(AOptions.Bitrate);
  if (AOptions.Slices > 0) Launch += " sliced-threads=false option-string=slices=" + std::to_string(AOptions.Slices);
  // alignment=au makes each appsink sample one whole access unit, which the count check at the end
  // relies on.
  Launch += " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
            " ! appsink name=sink sync=false";
  GError* Failure = nullptr;
  GstElement* Parsed = gst_parse_launch(Launch.c_str(), &Failure);
  // ref_sink gives the holder its own reference whether or not the parser returned it floating; a
  // parse error raises just after, and the holder then releases any partial pipeline.
  const TGstElementPtr Pipeline(Parsed ? GST_ELEMENT(gst_object_ref_sink(Parsed)) : nullptr);
  if (const TGErrorPtr Error{Failure}) throw std::runtime_error(std::string("H.264 sample: ") + Error->message);
  const TGstElementPtr Sink(gst_bin_get_by_name(GST_BIN(Pipeline.get()), "sink"));
  if (AOptions.PictureCode) {
    DrawFrameNumbers(TGstElementPtr(gst_bin_get_by_name(GST_BIN(Pipeline.get()), "converted")).get(), AOptions);
  }
  gst_element_set_state(Pipeline.get(), GST_STATE_PLAYING);
  std::vector<std::string> Units;
  // The pull returns null once the source's num-buffers frames have reached the end of the stream,
  // which ends the loop.
  while (const TGstSamplePtr Sample{gst_app_sink_pull_sample(GST_APP_SINK(Sink.get()))}) {
    GstBuffer* Buffer = gst_sample_get_buffer(Sample.get());
    GstMapInfo Map;
    if (Buffer && gst_buffer_map(Buffer, &Map, GST_MAP_READ)) {
      Units.emplace_back(reinterpret_cast<const char*>(Map.data), Map.size);
      gst_buffer_unmap(Buffer, &Map);
    }
  }
  // Stopped before the count check, so a raise leaves no pipeline playing.
  gst_element_set_state(Pipeline.get(), GST_STATE_NULL);
  if (Units.size() != static_cast<size_t>(AOptions.Frames)) {
    throw std::runtime_error("H.264 sample: " + std::to_string(Units.size()) + " units for " +
                             std::to_string(AOptions.Frames) + " frames");
  }
  return Units;
}

}  // namespace kva::sim
