#include "JsonText.h"

namespace kva {

bool JsonNestingWithin(std::string_view AText, size_t AMaxNesting) {
  size_t Depth = 0;
  bool InString = false, Escaped = false;
  for (const char C : AText) {
    if (InString) {
      if (Escaped) {
        Escaped = false;
      } else if (C == '\\') {
        Escaped = true;
      } else if (C == '"') {
        InString = false;
      }
    } else if (C == '"') {
      InString = true;
    } else if (C == '[' || C == '{') {
      if (++Depth > AMaxNesting) return false;
    } else if ((C == ']' || C == '}') && Depth > 0) {
      --Depth;
    }
  }
  return true;
}

}  // namespace kva
