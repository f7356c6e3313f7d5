#include "H264Samples.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <stdexcept>

namespace kva::sim {

std::vector<std::string> MakeH264Sample(const TH264SampleOptions& AOptions) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  char Color[16];
  std::snprintf(Color, sizeof Color, "0xff%06x", AOptions.Color & 0xFFFFFF);
  std::string Launch = "videotestsrc num-buffers=" + std::to_string(AOptions.Frames) + " pattern=" + AOptions.Pattern;
  if (AOptions.Pattern == "solid-color") Launch += std::string(" foreground-color=") + Color;
  Launch += " ! video/x-raw,format=RGB,width=" + std::to_string(AOptions.Width) +
            ",height=" + std::to_string(AOptions.Height) + ",framerate=" + std::to_string(AOptions.Framerate) +
            "/1 ! videoconvert ! video/x-raw,format=I420";
  if (!AOptions.Colorimetry.empty()) Launch += ",colorimetry=" + AOptions.Colorimetry;
  Launch += " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(AOptions.KeyInterval) +
            " bitrate=" + std::to_string(AOptions.Bitrate) +
            " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
            " ! appsink name=sink sync=false";
  GError* Error = nullptr;
  GstElement* Pipeline = gst_parse_launch(Launch.c_str(), &Error);
  if (Error) {
    const std::string Message = Error->message;
    g_error_free(Error);
    if (Pipeline) gst_object_unref(Pipeline);
    throw std::runtime_error("H.264 sample: " + Message);
  }
  GstElement* Sink = gst_bin_get_by_name(GST_BIN(Pipeline), "sink");
  gst_element_set_state(Pipeline, GST_STATE_PLAYING);
  std::vector<std::string> Units;
  while (GstSample* Sample = gst_app_sink_pull_sample(GST_APP_SINK(Sink))) {
    GstBuffer* Buffer = gst_sample_get_buffer(Sample);
    GstMapInfo Map;
    if (Buffer && gst_buffer_map(Buffer, &Map, GST_MAP_READ)) {
      Units.emplace_back(reinterpret_cast<const char*>(Map.data), Map.size);
      gst_buffer_unmap(Buffer, &Map);
    }
    gst_sample_unref(Sample);
  }
  gst_element_set_state(Pipeline, GST_STATE_NULL);
  gst_object_unref(Sink);
  gst_object_unref(Pipeline);
  if (Units.size() != static_cast<size_t>(AOptions.Frames)) {
    throw std::runtime_error("H.264 sample: " + std::to_string(Units.size()) + " units for " +
                             std::to_string(AOptions.Frames) + " frames");
  }
  return Units;
}

}  // namespace kva::sim
