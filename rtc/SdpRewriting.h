// The agent's own session descriptions, as it applies and sends them: a video or data media
// section offered as bundle-only with port 0 gets port 9 and loses its "a=bundle-only" line
// (ended by CR LF), so that a peer that would take a bundled section with port 0 for a refused
// one accepts it. A port 0 anywhere else (a section refused in an answer) stays.
#pragma once

#include <string>

namespace kva {

std::string RewriteLocalDescription(std::string ASdp);

// The media id ("a=mid:") of the media line AIndex (0 for the first "m=" line) of a
// description; empty when there is no such line or it has no id.
std::string MidOfMediaLine(const std::string& ASdp, int AIndex);

}  // namespace kva
