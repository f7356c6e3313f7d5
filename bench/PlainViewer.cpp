// The simplest receiver of a car's video, to hold the agent against: webrtcbin (its jitter
// buffer at 10 ms, as the agent's on a clean link), rtph264depay, avdec_h264, videoconvert and
// ximagesink, which shows each picture as soon as it is decoded, or with --sync at its time on
// the pipeline's clock (the sink's default). The car's signalling messages come in on standard
// input and the answer and candidates go out on standard output, one JSON object a line, as
// the simulator's cars write them. It ends when standard input does.
//
//   bench/kva_plain_viewer [--sync] < car's messages > viewer's messages
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Shared/libGsWebrtc.h"

namespace {

GstElement* WebRtc = nullptr;
GstElement* Pipeline = nullptr;
bool Synchronised = false;
std::mutex OutputLock;

void Say(const nlohmann::json& AMessage) {
  std::lock_guard Guard(OutputLock);
  std::printf("%s\n", AMessage.dump().c_str());
  std::fflush(stdout);
}

void OnIceCandidate(GstElement*, guint AIndex, gchar* ACandidate, gpointer) {
  Say({{"type", "candidate"}, {"candidate", ACandidate}, {"sdpMLineIndex", AIndex}});
}

void OnAnswerCreated(GstPromise* APromise, gpointer) {
  GstWebRTCSessionDescription* Answer = nullptr;
  gst_structure_get(gst_promise_get_reply(APromise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &Answer, nullptr);
  gst_promise_unref(APromise);
  if (!Answer) {
    std::fprintf(stderr, "kva_plain_viewer: no answer\n");
    return;
  }
  g_signal_emit_by_name(WebRtc, "set-local-description", Answer, nullptr);
  gchar* Text = gst_sdp_message_as_text(Answer->sdp);
  Say({{"type", "answer"}, {"sdp", Text}});
  g_free(Text);
  gst_webrtc_session_description_free(Answer);
}

void OnPadAdded(GstElement*, GstPad* APad, gpointer) {
  if (GST_PAD_DIRECTION(APad) != GST_PAD_SRC) return;
  GError* Error = nullptr;
  const std::string Description =
      std::string("rtph264depay ! avdec_h264 ! videoconvert ! ximagesink") + (Synchronised ? "" : " sync=false");
  GstElement* Show = gst_parse_bin_from_description(Description.c_str(), TRUE, &Error);
  if (!Show) {
    std::fprintf(stderr, "kva_plain_viewer: %s\n", Error->message);
    g_error_free(Error);
    return;
  }
  gst_bin_add(GST_BIN(Pipeline), Show);
  gst_element_sync_state_with_parent(Show);
  GstPad* Sink = gst_element_get_static_pad(Show, "sink");
  gst_pad_link(APad, Sink);
  gst_object_unref(Sink);
}

// The car's messages, each handed to webrtcbin (whose signals may be emitted from any thread).
void ReadCarMessages(GMainLoop* ALoop) {
  for (std::string Line; std::getline(std::cin, Line);) {
    const nlohmann::json Message = nlohmann::json::parse(Line, nullptr, false);
    if (!Message.is_object()) continue;
    const std::string Type = Message.value("type", "");
    if (Type == "offer") {
      GstSDPMessage* Sdp = nullptr;
      gst_sdp_message_new_from_text(Message.value("sdp", "").c_str(), &Sdp);
      GstWebRTCSessionDescription* Offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, Sdp);
      g_signal_emit_by_name(WebRtc, "set-remote-description", Offer, nullptr);
      gst_webrtc_session_description_free(Offer);
      g_signal_emit_by_name(WebRtc, "create-answer", nullptr,
                            gst_promise_new_with_change_func(OnAnswerCreated, nullptr, nullptr));
    } else if (Type == "candidate") {
      g_signal_emit_by_name(WebRtc, "add-ice-candidate", Message.value("sdpMLineIndex", 0u),
                            Message.value("candidate", "").c_str());
    }
  }
  g_main_loop_quit(ALoop);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Synchronised = argc > 1 && std::string(argv[1]) == "--sync";
  Pipeline = gst_pipeline_new("viewer");
  WebRtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!Pipeline || !WebRtc) {
    std::fprintf(stderr, "kva_plain_viewer: GStreamer's webrtcbin is not present\n");
    return 1;
  }
  g_object_set(WebRtc, "latency", 10u, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // As the agent's: the simulator's car offers loopback alone, which libnice leaves out.
  kva::KeepIceToThisNetwork(WebRtc);
  gst_bin_add(GST_BIN(Pipeline), WebRtc);
  g_signal_connect(WebRtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), nullptr);
  g_signal_connect(WebRtc, "pad-added", G_CALLBACK(OnPadAdded), nullptr);
  gst_element_set_state(Pipeline, GST_STATE_PLAYING);
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  std::thread Reader(ReadCarMessages, Loop);
  g_main_loop_run(Loop);
  Reader.join();
  gst_element_set_state(Pipeline, GST_STATE_NULL);
  gst_object_unref(Pipeline);
  g_main_loop_unref(Loop);
  return 0;
}
