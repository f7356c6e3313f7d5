// What every fuzz target shares: a failed check aborts (libFuzzer keeps the input), and the
// process log goes nowhere, so that pending lines cannot pile up over millions of inputs.
#pragma once

#include <cstdlib>

#include "infra/LoggingThread.h"

namespace kva::fuzz {

inline void Check(bool ACondition) {
  if (!ACondition) std::abort();
}

inline void DiscardLog() { LoggingThread().SaveToFile("/dev/null"); }

}  // namespace kva::fuzz

#include <string_view>
#include <vector>

namespace kva::fuzz {

// The inputs of the targets that take several messages: messages separated by NUL bytes, so
// that seeds are real messages written one after another.
inline std::vector<std::string_view> Messages(const uint8_t* AData, size_t ASize) {
  std::vector<std::string_view> Messages;
  std::string_view Rest(reinterpret_cast<const char*>(AData), ASize);
  for (;;) {
    const size_t End = Rest.find('\0');
    Messages.push_back(Rest.substr(0, End));
    if (End == std::string_view::npos) return Messages;
    Rest.remove_prefix(End + 1);
  }
}

// Splits "<word> <rest>" at the first blank: the word and the rest (the whole text and nothing
// when there is no blank).
inline std::pair<std::string_view, std::string_view> FirstWord(std::string_view AText) {
  const size_t Blank = AText.find(' ');
  if (Blank == std::string_view::npos) return {AText, {}};
  return {AText.substr(0, Blank), AText.substr(Blank + 1)};
}

}  // namespace kva::fuzz
