// JSON from the network, a file or another program, parsed with a limit on its nesting.
// nlohmann's dump, copy and comparison recurse once per level, so a text of a few hundred
// kilobytes of "[" would overflow the stack as soon as it is logged or copied; deeper text
// reads as invalid, like any malformed text.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kva {

constexpr size_t MaxJsonNesting = 512;

// True when no array or object in AText (strings skipped) nests deeper than AMaxNesting.
bool JsonNestingWithin(std::string_view AText, size_t AMaxNesting = MaxJsonNesting);

// The JSON value of AText; discarded when it is malformed or nests too deep.
template <typename TJson = nlohmann::json>
TJson ParseJsonText(std::string_view AText) {
  if (!JsonNestingWithin(AText)) return TJson(TJson::value_t::discarded);
  return TJson::parse(AText, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kva
