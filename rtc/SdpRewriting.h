// The session descriptions as the agent applies and sends them, and what it reads out of them
// (media ids, candidates).
#pragma once

#include <string>
#include <vector>

#include "rtc/IceCandidate.h"

namespace kva {

// The agent's own description: a video or data media section offered as bundle-only with port 0
// gets port 9 and loses its "a=bundle-only" line (ended by CR LF), so that a peer that would take
// a bundled section with port 0 for a refused one accepts it. A port 0 anywhere else (a section
// refused in an answer) stays.
std::string RewriteLocalDescription(std::string ASdp);

// A car's offer as the agent answers it: each video section keeps only the H.264 payloads the
// agent decodes (Baseline, Main and High profile, packetization mode 0 or 1), in the car's
// order, with the retransmission (rtx) payloads that serve them; the car's other codecs, red
// and ulpfec go, with their attributes. A section that offers nothing decodable stays as it is.
std::string KeepDecodableVideo(const std::string& AOffer);

// A car's offer with every section of its BUNDLE group on the ICE credentials of the group's
// first (tagged) section: an offerer may give each section a transport of its own in its first
// offer (JSEP's "balanced" policy; aiortc does), and the answerer that accepts the group takes
// the tagged section's transport for all of them; webrtcbin refuses a group whose credentials
// differ instead. Sections outside the group, and an offer without one, stay as they are.
std::string BundleOnTaggedTransport(const std::string& AOffer);

// The agent's answer to AOffer with each H.264 payload's profile-level-id as offered: webrtcbin
// leaves it out where the offer allows level asymmetry, and a missing one means Baseline level
// 1.0, above which a strict car would send nothing.
std::string AnswerWithOfferedProfiles(const std::string& AAnswer, const std::string& AOffer);

// The header extension of transport-wide sequence numbers, by which a car's congestion control
// learns from the agent's feedback how its packets fared on the way (libwebrtc's does).
inline constexpr const char* TransportWideCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The agent's answer to AOffer with the offer's transport-wide sequence-number extension kept in
// each video section where the offer has it ("a=extmap:<id> <uri>", its id as offered): webrtcbin
// answers "transport-cc" feedback but leaves the extension out, without which a car gets none.
std::string AnswerWithTransportWideCc(const std::string& AAnswer, const std::string& AOffer);

// The candidates written into a description: each attached to the section named by the
// "a=mid:" before it, read as a number, or by its position when the id is no number, with the
// media id of its section ("" when none came before it).
std::vector<TIceCandidate> CandidatesOf(const std::string& ASdp);

// The media id ("a=mid:") of the media line AIndex (0 for the first "m=" line) of a
// description; empty when there is no such line or it has no id.
std::string MidOfMediaLine(const std::string& ASdp, int AIndex);

}  // namespace kva
