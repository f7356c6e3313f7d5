// JSON from the network, a file or another program, parsed with a limit on its nesting.
// nlohmann's dump, copy and comparison recurse once per level, so a text of a few hundred
// kilobytes of "[" would overflow the stack as soon as it is logged or copied; deeper text
// reads as invalid, like any malformed text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kva {

constexpr size_t MaxJsonNesting = 512;

// A JSON text's nesting, followed a piece at a time. Strings are skipped (a bracket in one
// counts for nothing); a closing bracket with nothing open marks the text broken and counts for
// nothing.
class TJsonNesting {
public:
  // Follows AText on from where the last piece ended; false as soon as an array or object
  // nests deeper than AMaxNesting (the rest is not read).
  bool Read(std::string_view AText, size_t AMaxNesting = SIZE_MAX);
  size_t Depth() const { return FDepth; }
  bool InString() const { return FInString; }
  bool Broken() const { return FBroken; }

private:
  size_t FDepth = 0;
  bool FInString = false, FEscaped = false, FBroken = false;
};

// True when no array or object in AText (strings skipped) nests deeper than AMaxNesting.
inline bool JsonNestingWithin(std::string_view AText, size_t AMaxNesting = MaxJsonNesting) {
  return TJsonNesting().Read(AText, AMaxNesting);
}

// The JSON value of AText; discarded when it is malformed or nests too deep.
template <typename TJson = nlohmann::json>
TJson ParseJsonText(std::string_view AText) {
  if (!JsonNestingWithin(AText)) return TJson(TJson::value_t::discarded);
  return TJson::parse(AText, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kva
