/*
 * Scans JSON text one character at a time, carrying string, escape and depth state across calls so
 * that a text can arrive in pieces.
 */
#include "JsonText.h"

namespace kva {

bool TJsonNesting::Read(std::string_view AText, size_t AMaxNesting) {
  for (const char C : AText) {
    if (FInString) {
      if (FEscaped) {
        FEscaped = false;
      } else if (C == '\\') {
        FEscaped = true;
      } else if (C == '"') {
        FInString = false;
      }
    } else if (C == '"') {
      FInString = true;
    } else if (C == '[' || C == '{') {
      // Depth rises before the check: with a limit of 512, the 513th open bracket returns false.
      if (++FDepth > AMaxNesting) return false;
    } else if (C == ']' || C == '}') {
      if (FDepth == 0) {
        FBroken = true;
      } else {
        --FDepth;
      }
    }
  }
  return true;
}

}  // namespace kva
