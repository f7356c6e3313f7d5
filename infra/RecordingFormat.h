// What the communication log of a drive says, for its writer (the agent's recording) and its
// readers (kva-export, kva-replay): the sources of a "D" record.
#pragma once

#include <cstdint>

namespace kva {

// The source of a "D" record: the driver's controls (or the agent holding the car), or the
// AI program's command.
constexpr int32_t DriverCommandSource = 0;
constexpr int32_t AiCommandSource = 1;

}  // namespace kva
