/*
 * Helpers for reading the service's JSON replies: a bounded number that may arrive as an integer,
 * a float or text, a string member, and an error body cut down to a short line.
 */
#include "ServiceReplies.h"

#include <algorithm>
#include <cmath>

#include "infra/JsonText.h"

namespace kva {

int64_t ReadSeconds(const nlohmann::json& AJson, const char* AMember, int64_t AMin, int64_t AMax, int64_t ADefault) {
  const auto It = AJson.find(AMember);
  // A missing or null member, a NaN, text that is not wholly a number, or any other type gives
  // ADefault. Everything else is clamped to [AMin, AMax].
  if (It == AJson.end() || It->is_null()) return ADefault;
  int64_t Value;
  if (It->is_number_integer()) {
    Value = It->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(It->get<uint64_t>(), INT64_MAX))
                                     : It->get<int64_t>();
  } else if (It->is_number_float()) {
    // A double outside the 64-bit range (1e300, say) cannot be converted: it is clamped first.
    const double Number = It->get<double>();
    if (std::isnan(Number)) return ADefault;
    // Fractions are cut toward zero: 2.9 gives 2.
    Value = Number >= 9.2e18 ? INT64_MAX : Number <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(Number);
  } else if (It->is_string()) {
    try {
      size_t Used = 0;
      const std::string Text = It->get<std::string>();
      Value = std::stoll(Text, &Used);
      // stoll stops at the first non-digit: "30s" uses 2 of its 3 characters and gives ADefault.
      if (Used != Text.size()) return ADefault;
    } catch (const std::exception&) {
      return ADefault;
    }
  } else {
    return ADefault;
  }
  return std::clamp(Value, AMin, AMax);
}

const std::string* StringMember(const nlohmann::json& AJson, const char* AMember) {
  const auto It = AJson.find(AMember);
  return It != AJson.end() && It->is_string() ? It->get_ptr<const std::string*>() : nullptr;
}

std::string ShortError(const std::string& AErrorText) {
  constexpr size_t MaxLength = 120;
  if (AErrorText.empty()) return "no answer";
  const nlohmann::json Body = ParseJsonText(AErrorText);
  if (Body.is_object()) {
    if (const auto Error = Body.find("error"); Error != Body.end()) {
      if (Error->is_string()) return Error->get<std::string>().substr(0, MaxLength);
      if (Error->is_object()) {
        if (const std::string* Message = StringMember(*Error, "message")) return Message->substr(0, MaxLength);
      }
    }
  }
  // Text that is not such a JSON error is cut to 120 bytes with "..." added. A message taken from
  // the JSON is cut without it.
  return AErrorText.size() <= MaxLength ? AErrorText : AErrorText.substr(0, MaxLength) + "...";
}

}  // namespace kva
