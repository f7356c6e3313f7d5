// Session descriptions, any text with line ends of every kind: the rewriting of the agent's
// own descriptions, the media id of a section, and the candidates read out of the car's
// description.
#include <string>

#include "fuzz/FuzzCommon.h"
#include "rtc/SdpRewriting.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

size_t Count(const std::string& AText, const std::string& AWhat) {
  size_t Found = 0;
  for (size_t At = AText.find(AWhat); At != std::string::npos; At = AText.find(AWhat, At + 1)) ++Found;
  return Found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string Sdp(reinterpret_cast<const char*>(AData), ASize);

  // A port changes in place and lines only go: the rewriting never grows a description.
  Check(RewriteLocalDescription(Sdp).size() <= Sdp.size());

  const int MediaLines = static_cast<int>(Count(Sdp, "m="));
  for (int Index = -1; Index <= MediaLines; ++Index) Check(MidOfMediaLine(Sdp, Index).size() <= Sdp.size());

  const auto Candidates = CandidatesOf(Sdp);
  Check(Candidates.size() <= Count(Sdp, "a=candidate:"));
  for (const TIceCandidate& Candidate : Candidates) {
    Check(Candidate.SdpMLineIndex >= 0);
    Check(Candidate.Candidate.starts_with("candidate:"));
    Check(Candidate.SdpMid.size() <= Sdp.size());
  }
  return 0;
}
