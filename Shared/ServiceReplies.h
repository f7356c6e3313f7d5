// Reading the service's replies: members of the types they should have, and what a failure says.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace kva {

// Seconds from a JSON number or a string holding a decimal number, kept within the width the
// response's member has; ADefault when absent, null or not a number.
int64_t ReadSeconds(const nlohmann::json& AJson, const char* AMember, int64_t AMin, int64_t AMax, int64_t ADefault);

// The member when it is a string; none otherwise.
const std::string* StringMember(const nlohmann::json& AJson, const char* AMember);

// What a failed call says, for the driver: the service's error message when its body has one
// ({"error":{"message":...}} or {"error":"..."}), otherwise the text, shortened.
std::string ShortError(const std::string& AErrorText);

}  // namespace kva
