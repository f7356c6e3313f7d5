/*
 * Turns webrtcbin's statistics structure into TLinkStats. ObjectsOf indexes the nested structures
 * by their "id". A single pass over them sums the video inbound-RTP counts, keeps the largest
 * jitter and round-trip, and notes the selected candidate pair. That pair's two candidate objects
 * are then looked up by id to name their types.
 */
#include "SessionFigures.h"

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <map>

namespace kva {

namespace {

// The statistics objects by their id.
using TObjects = std::map<std::string, const GstStructure*>;

TObjects ObjectsOf(const GstStructure* AStats) {
  TObjects Objects;
  const int Count = gst_structure_n_fields(AStats);
  for (int I = 0; I < Count; ++I) {
    const GValue* Value = gst_structure_get_value(AStats, gst_structure_nth_field_name(AStats, I));
    // Fields that are not structures are skipped. An object without "id" is not indexed, and for a
    // duplicate id the later field wins.
    if (!Value || !GST_VALUE_HOLDS_STRUCTURE(Value)) continue;
    const GstStructure* Object = gst_value_get_structure(Value);
    const char* Id = gst_structure_get_string(Object, "id");
    if (Id) Objects[Id] = Object;
  }
  return Objects;
}

GstWebRTCStatsType TypeOf(const GstStructure* AObject) {
  // Value-initialised, so an object without a readable "type" field reads as zero.
  GstWebRTCStatsType Type{};
  gst_structure_get(AObject, "type", GST_TYPE_WEBRTC_STATS_TYPE, &Type, nullptr);
  return Type;
}

std::string Text(const GstStructure* AObject, const char* AField) {
  // A null object, which Find returns for a missing id, reads as an empty string. This lets the
  // candidate lookups below chain without null checks.
  const char* Value = AObject ? gst_structure_get_string(AObject, AField) : nullptr;
  return Value ? Value : "";
}

const GstStructure* Find(const TObjects& AObjects, const std::string& AId) {
  const auto It = AObjects.find(AId);
  return It == AObjects.end() ? nullptr : It->second;
}

}  // namespace

double TLinkStats::LossPercent() const {
  // Negative loss counts as none. For example, 990 received and 10 lost gives 1000 expected and
  // 1%. With nothing expected the result is 0 rather than a division by zero.
  const double Expected = static_cast<double>(PacketsReceived) + static_cast<double>(std::max<int64_t>(PacketsLost, 0));
  return Expected > 0 ? 100.0 * std::max<int64_t>(PacketsLost, 0) / Expected : 0;
}

TLinkStats ReadLinkStats(const GstStructure* AStats) {
  TLinkStats Stats;
  if (!AStats) return Stats;
  const TObjects Objects = ObjectsOf(AStats);
  std::string SelectedPair, AnyPair;
  for (const auto& [Id, Object] : Objects) {
    switch (TypeOf(Object)) {
      case GST_WEBRTC_STATS_INBOUND_RTP: {
        // Only video counts. Several video streams add their packet, byte and loss counts
        // together.
        if (Text(Object, "kind") != "video") break;
        guint64 Packets = 0, Bytes = 0;
        gint64 Lost = 0;
        double Jitter = -1;
        gst_structure_get_uint64(Object, "packets-received", &Packets);
        gst_structure_get_uint64(Object, "bytes-received", &Bytes);
        gst_structure_get_int64(Object, "packets-lost", &Lost);
        Stats.PacketsReceived += Packets;
        Stats.BytesReceived += Bytes;
        Stats.PacketsLost += std::max<gint64>(Lost, 0);
        // The statistics give jitter in seconds. The largest over all video streams is kept in
        // milliseconds, so 0.004 becomes 4 ms and replaces the initial -1.
        if (gst_structure_get_double(Object, "jitter", &Jitter)) Stats.JitterMs = std::max(Stats.JitterMs, Jitter * 1000);
        break;
      }
      case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
        double RoundTrip = 0;
        // Reported from the car's receiver reports on what we send; 0 until one came.
        if (gst_structure_get_double(Object, "round-trip-time", &RoundTrip) && RoundTrip > 0) {
          Stats.RoundTripMs = std::max(Stats.RoundTripMs, RoundTrip * 1000);
        }
        break;
      }
      case GST_WEBRTC_STATS_TRANSPORT:
        // The map iterates by id, so the transport with the smallest id supplies the selected
        // pair.
        if (SelectedPair.empty()) SelectedPair = Text(Object, "selected-candidate-pair-id");
        break;
      case GST_WEBRTC_STATS_CANDIDATE_PAIR:
        // Fallback used when no transport names a selected pair: the candidate pair with the
        // smallest id.
        if (AnyPair.empty()) AnyPair = Id;
        break;
      default:
        break;
    }
  }
  if (const GstStructure* Pair = Find(Objects, SelectedPair.empty() ? AnyPair : SelectedPair)) {
    const std::string Local = Text(Find(Objects, Text(Pair, "local-candidate-id")), "candidate-type");
    const std::string Remote = Text(Find(Objects, Text(Pair, "remote-candidate-id")), "candidate-type");
    // A missing side shows as "?", for example "host - ?". When both sides are missing,
    // CandidatePair stays empty.
    if (!Local.empty() || !Remote.empty()) Stats.CandidatePair = (Local.empty() ? "?" : Local) + " - " + (Remote.empty() ? "?" : Remote);
  }
  return Stats;
}

}  // namespace kva
