/*
 * Rewrites SDP text as lines split at their ends and grouped into media sections, each starting at
 * an "m=" line, with the session part before the first. Offers are narrowed to decodable H.264 and
 * its retransmission payloads, answers get the offer's profile-level-id and transport-wide
 * congestion control extension back, bundled sections take the credentials of the group's first,
 * and bundle-only sections get their port back. Rewritten text ends every line as the input did,
 * CRLF if it holds any.
 */
#include "SdpRewriting.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace kva {

namespace {

// A description's lines without their ends.
std::vector<std::string> LinesOf(const std::string& AText) {
  std::vector<std::string> Lines;
  std::istringstream Stream(AText);
  for (std::string Line; std::getline(Stream, Line);) {
    // A trailing carriage return is dropped, so CRLF and LF text give the same lines; no empty
    // line follows the last end.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

// The value of one "name=value" parameter of an fmtp line's list ("a;b=c"), empty if absent.
std::string FormatParameter(const std::string& AParameters, std::string_view AName) {
  std::istringstream Stream(AParameters);
  for (std::string Item; std::getline(Stream, Item, ';');) {
    Item.erase(0, Item.find_first_not_of(' '));
    // The name must be followed at once by '=', so "profile" does not match
    // "profile-level-id=42e01f"; leading spaces are skipped and the first match wins.
    if (Item.size() > AName.size() && Item.compare(0, AName.size(), AName) == 0 && Item[AName.size()] == '=') {
      return Item.substr(AName.size() + 1);
    }
  }
  return {};
}

bool IsDecimal(const std::string& AText) {
  // Under 10 digits the value fits an int, so std::stoi on it cannot overflow.
  return !AText.empty() && AText.size() < 10 &&
         std::all_of(AText.begin(), AText.end(), [](char C) { return std::isdigit(static_cast<unsigned char>(C)); });
}

bool DecodableH264(const std::string& AParameters) {
  const std::string Mode = FormatParameter(AParameters, "packetization-mode");
  // An absent packetization-mode means 0.
  if (!Mode.empty() && Mode != "0" && Mode != "1") return false;
  const std::string Profile = FormatParameter(AParameters, "profile-level-id");
  if (Profile.empty()) return true;  // Baseline, level 1.0
  if (Profile.size() != 6) return false;
  const std::string Idc = Profile.substr(0, 2);
  // The first two hex digits are the profile_idc: 42 Baseline, 4d Main, 64 High. "42e01f" is kept,
  // "f4001f" is not.
  return Idc == "42" || Idc == "4d" || Idc == "4D" || Idc == "64";
}

// The payload type an attribute line ("a=rtpmap:96 ...", "a=fmtp:96 ...", "a=rtcp-fb:96 ...")
// is about, or -1.
int PayloadOfAttribute(const std::string& ALine) {
  for (std::string_view Prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
    // std::atoi reads the leading digits and stops at the space: "a=rtpmap:96 H264/90000" gives
    // 96.
    if (ALine.starts_with(Prefix)) return std::atoi(ALine.c_str() + Prefix.size());
  }
  return -1;
}

// One video section, its payloads narrowed as KeepDecodableVideo says.
std::vector<std::string> NarrowVideoSection(const std::vector<std::string>& ASection) {
  std::map<int, std::string> Codec, Parameters;
  for (const std::string& Line : ASection) {
    const int Payload = PayloadOfAttribute(Line);
    const size_t Space = Line.find(' ');
    if (Payload < 0 || Space == std::string::npos) continue;
    const std::string Value = Line.substr(Space + 1);
    // The codec name ends at the slash: "H264/90000" gives "H264".
    if (Line.starts_with("a=rtpmap:")) Codec[Payload] = Value.substr(0, Value.find('/'));
    if (Line.starts_with("a=fmtp:")) Parameters[Payload] = Value;
  }
  std::set<int> Kept;
  for (const auto& [Payload, Name] : Codec) {
    if ((Name == "H264" || Name == "h264") && DecodableH264(Parameters[Payload])) Kept.insert(Payload);
  }
  // With no decodable H.264 the section is left whole rather than emptied of payloads.
  if (Kept.empty()) return ASection;
  for (const auto& [Payload, Name] : Codec) {
    // A retransmission payload stays only when its apt names a kept payload.
    if ((Name == "rtx" || Name == "RTX") && Kept.count(std::atoi(FormatParameter(Parameters[Payload], "apt").c_str()))) {
      Kept.insert(Payload);
    }
  }
  std::vector<std::string> Narrowed;
  for (const std::string& Line : ASection) {
    if (Line.starts_with("m=")) {
      // "m=video <port> <proto> <payloads...>": the payloads kept, in the car's order.
      std::istringstream Fields(Line);
      std::string Media, Port, Proto, Payload;
      Fields >> Media >> Port >> Proto;
      std::string Rewritten = Media + " " + Port + " " + Proto;
      while (Fields >> Payload) {
        if (Kept.count(std::atoi(Payload.c_str()))) Rewritten += " " + Payload;
      }
      Narrowed.push_back(Rewritten);
      continue;
    }
    const int Payload = PayloadOfAttribute(Line);
    // Lines about no payload (a=mid, a=ice-ufrag) stay; those of dropped payloads go.
    if (Payload < 0 || Kept.count(Payload)) Narrowed.push_back(Line);
  }
  return Narrowed;
}

// The description with each video section (its lines, without their ends) rewritten by
// ARewrite (given the section's index among all media sections), lines ended as before.
template <typename TRewrite>
std::string RewriteVideoSections(const std::string& ASdp, TRewrite ARewrite) {
  const std::string End = ASdp.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> Result, Section;
  int Index = -1;  // the session's lines come before the first section
  const auto Flush = [&] {
    // Only a section whose first line is "m=video " is rewritten; the session part never starts
    // with "m=", so it passes as it is.
    if (!Section.empty() && Section.front().starts_with("m=video ")) Section = ARewrite(Section, Index);
    Result.insert(Result.end(), Section.begin(), Section.end());
    Section.clear();
  };
  for (std::string& Line : LinesOf(ASdp)) {
    if (Line.starts_with("m=")) {
      Flush();
      ++Index;
    }
    Section.push_back(std::move(Line));
  }
  Flush();
  std::string Text;
  for (const std::string& Line : Result) Text += Line + End;
  return Text;
}

// Each media section's fmtp parameters by payload, sections in order.
std::vector<std::map<int, std::string>> FormatsBySection(const std::string& ASdp) {
  std::vector<std::map<int, std::string>> Sections;
  for (const std::string& Line : LinesOf(ASdp)) {
    if (Line.starts_with("m=")) Sections.emplace_back();
    const size_t Space = Line.find(' ');
    // fmtp lines of the session part, before any section, are ignored.
    if (!Sections.empty() && Line.starts_with("a=fmtp:") && Space != std::string::npos) {
      Sections.back()[PayloadOfAttribute(Line)] = Line.substr(Space + 1);
    }
  }
  return Sections;
}

}  // namespace

std::string KeepDecodableVideo(const std::string& AOffer) {
  return RewriteVideoSections(AOffer, [](const std::vector<std::string>& ASection, int) { return NarrowVideoSection(ASection); });
}

std::string AnswerWithOfferedProfiles(const std::string& AAnswer, const std::string& AOffer) {
  // An answer's sections follow the offer's one for one, with the offer's payload numbers.
  const auto Offered = FormatsBySection(AOffer);
  return RewriteVideoSections(AAnswer, [&](std::vector<std::string> ASection, int AIndex) {
    // A section the offer lacks is left as it is.
    if (AIndex < 0 || AIndex >= static_cast<int>(Offered.size())) return ASection;
    for (std::string& Line : ASection) {
      // Only fmtp lines without their own profile-level-id are touched: answer "a=fmtp:96
      // packetization-mode=1" with offered 96 "profile-level-id=42e01f" becomes "a=fmtp:96
      // packetization-mode=1;profile-level-id=42e01f".
      if (!Line.starts_with("a=fmtp:") || !FormatParameter(Line.substr(Line.find(' ') + 1), "profile-level-id").empty()) {
        continue;
      }
      const auto Offer = Offered[AIndex].find(PayloadOfAttribute(Line));
      if (Offer == Offered[AIndex].end()) continue;
      const std::string Profile = FormatParameter(Offer->second, "profile-level-id");
      if (!Profile.empty()) Line += ";profile-level-id=" + Profile;
    }
    return ASection;
  });
}

std::string BundleOnTaggedTransport(const std::string& AOffer) {
  const std::vector<std::string> Lines = LinesOf(AOffer);
  std::vector<std::string> Group;
  for (const std::string& Line : Lines) {
    // Only the first BUNDLE line is read; its first media id names the tagged section.
    if (!Line.starts_with("a=group:BUNDLE ")) continue;
    std::istringstream Mids(Line.substr(15));
    for (std::string Mid; Mids >> Mid;) Group.push_back(Mid);
    break;
  }
  // A group of one section has nothing to share.
  if (Group.size() < 2) return AOffer;
  // Each section's media id and credentials; the tagged section's are the group's.
  struct TSection {
    std::string Mid, Ufrag, Password;
  };
  std::vector<TSection> Sections;
  for (const std::string& Line : Lines) {
    if (Line.starts_with("m=")) Sections.emplace_back();
    if (Sections.empty()) continue;
    if (Line.starts_with("a=mid:")) Sections.back().Mid = Line.substr(6);
    // Whole lines are kept, so they can stand in for the bundled sections' own.
    if (Line.starts_with("a=ice-ufrag:")) Sections.back().Ufrag = Line;
    if (Line.starts_with("a=ice-pwd:")) Sections.back().Password = Line;
  }
  const auto Tagged = std::find_if(Sections.begin(), Sections.end(), [&](const TSection& A) { return A.Mid == Group[0]; });
  // Without the tagged section or its credentials the offer is returned unchanged.
  if (Tagged == Sections.end() || Tagged->Ufrag.empty() || Tagged->Password.empty()) return AOffer;
  const std::string End = AOffer.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string Text;
  int Index = -1;
  for (const std::string& Line : Lines) {
    if (Line.starts_with("m=")) ++Index;
    // Index counts "m=" lines as Sections does, so it names the section this line is in.
    const bool Bundled = Index >= 0 && std::find(Group.begin(), Group.end(), Sections[Index].Mid) != Group.end();
    if (Bundled && Line.starts_with("a=ice-ufrag:")) {
      Text += Tagged->Ufrag + End;
    } else if (Bundled && Line.starts_with("a=ice-pwd:")) {
      Text += Tagged->Password + End;
    } else {
      Text += Line + End;
    }
  }
  return Text;
}

std::string AnswerWithTransportWideCc(const std::string& AAnswer, const std::string& AOffer) {
  // The offer's extension line of each section, in order.
  std::vector<std::string> Offered;
  for (const std::string& Line : LinesOf(AOffer)) {
    if (Line.starts_with("m=")) Offered.emplace_back();
    // The line must end with a space and the URI; the last such line in a section wins.
    if (!Offered.empty() && Line.starts_with("a=extmap:") && Line.ends_with(std::string(" ") + TransportWideCcUri)) {
      Offered.back() = Line;
    }
  }
  return RewriteVideoSections(AAnswer, [&](std::vector<std::string> ASection, int AIndex) {
    if (AIndex < 0 || AIndex >= static_cast<int>(Offered.size()) || Offered[AIndex].empty()) return ASection;
    const bool Has = std::any_of(ASection.begin(), ASection.end(), [](const std::string& ALine) {
      return ALine.starts_with("a=extmap:") && ALine.find(TransportWideCcUri) != std::string::npos;
    });
    // Inserted right after the "m=" line, with the offer's extension number, when no extmap line
    // of the section names the URI.
    if (!Has) ASection.insert(ASection.begin() + 1, Offered[AIndex]);
    return ASection;
  });
}

std::string MidOfMediaLine(const std::string& ASdp, int AIndex) {
  // Line starts at -1 so the first "m=" line is 0; a later "m=" while at AIndex ends the search.
  int Line = -1;
  size_t Start = 0;
  while (Start < ASdp.size()) {
    // Splitting at either end sign leaves an empty piece between CR and LF, which matches neither
    // prefix.
    size_t End = ASdp.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = ASdp.size();
    const std::string_view Text(ASdp.data() + Start, End - Start);
    if (Text.starts_with("m=")) {
      if (Line == AIndex) return {};  // the section asked for had no id
      ++Line;
    } else if (Line == AIndex && Text.starts_with("a=mid:")) {
      return std::string(Text.substr(6));
    }
    Start = End + 1;
  }
  return {};
}

std::string RewriteLocalDescription(std::string ASdp) {
  // Section by section: a port 0 means "bundled" only where the section says bundle-only; in
  // any other section it means refused, and stays so.
  std::string Result;
  Result.reserve(ASdp.size());
  size_t Section = 0;
  while (Section < ASdp.size()) {
    // Each chunk runs from a line start to just after the next "\nm=", so the first chunk is the
    // session part.
    size_t Next = ASdp.find("\nm=", Section);
    Next = Next == std::string::npos ? ASdp.size() : Next + 1;
    std::string Text = ASdp.substr(Section, Next - Section);
    const bool BundleOnly = Text.find("a=bundle-only\r\n") != std::string::npos;
    if (BundleOnly) {
      for (const char* Media : {"m=video 0 ", "m=application 0 "}) {
        // Size minus 2 is the port's '0': "m=video 0 UDP/TLS/RTP/SAVPF 96" becomes "m=video 9
        // UDP/TLS/RTP/SAVPF 96".
        if (Text.starts_with(Media)) Text[std::string_view(Media).size() - 2] = '9';
      }
      // 15 is the length of "a=bundle-only" with its CRLF.
      for (size_t At; (At = Text.find("a=bundle-only\r\n")) != std::string::npos;) Text.erase(At, 15);
    }
    Result += Text;
    Section = Next;
  }
  return Result;
}

std::vector<TIceCandidate> CandidatesOf(const std::string& ASdp) {
  std::vector<TIceCandidate> Candidates;
  int32_t Index = 0, MediaLines = 0;
  std::string Mid;
  size_t Start = 0;
  while (Start < ASdp.size()) {
    size_t End = ASdp.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = ASdp.size();
    const std::string Line = ASdp.substr(Start, End - Start);
    if (Line.starts_with("m=")) {
      ++MediaLines;
      Mid.clear();
    } else if (Line.starts_with("a=mid:") && MediaLines > 0) {  // none names the session part
      // "1" gives index 1; "video0" in the third section gives 2.
      Mid = Line.substr(6);
      // A number names the section; any other id ("video0", "data") is read by position.
      Index = IsDecimal(Mid) ? std::stoi(Mid) : MediaLines - 1;
    } else if (Line.starts_with("a=candidate:")) {
      // Dropping "a=" leaves the "candidate:" line; it takes the index and id of the latest a=mid,
      // the id cleared at each "m=" line.
      Candidates.push_back({Line.substr(2), Index, Mid});
    }
    Start = End + 1;
  }
  return Candidates;
}

}  // namespace kva
