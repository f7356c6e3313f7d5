#include "SdpRewriting.h"

#include <string_view>

namespace kva {

std::string MidOfMediaLine(const std::string& ASdp, int AIndex) {
  int Line = -1;
  size_t Start = 0;
  while (Start < ASdp.size()) {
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
    size_t Next = ASdp.find("\nm=", Section);
    Next = Next == std::string::npos ? ASdp.size() : Next + 1;
    std::string Text = ASdp.substr(Section, Next - Section);
    const bool BundleOnly = Text.find("a=bundle-only\r\n") != std::string::npos;
    if (BundleOnly) {
      for (const char* Media : {"m=video 0 ", "m=application 0 "}) {
        if (Text.starts_with(Media)) Text[std::string_view(Media).size() - 2] = '9';
      }
      for (size_t At; (At = Text.find("a=bundle-only\r\n")) != std::string::npos;) Text.erase(At, 15);
    }
    Result += Text;
    Section = Next;
  }
  return Result;
}

}  // namespace kva
