// Reading a drive's communication log back: the "F" records of the frames decoded and the "D"
// records of the commands sent, in the order written. A log cut short (the agent ended
// mid-drive) gives every whole record it holds and says what was missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/RecordingFormat.h"

namespace kva::dataset {

// A command as the car took it: the packet's number and values (absent members read as 0).
struct TDriveCommand {
  int64_t PacketNo = 0;
  int32_t Gear = 0;
  double Steering = 0, Throttle = 0, Braking = 0;
  bool FromAi = false;

  bool operator==(const TDriveCommand&) const = default;
};

// One frame decoded: its number in the drive (from 1), when (microseconds since the
// recording started), and the command in force then: the last one sent before it.
struct TFrameRow {
  int64_t Frame = 0;
  int64_t TimeUs = 0;
  std::optional<TDriveCommand> Command;  // none before the first command
};

struct TDriveLog {
  std::vector<TFrameRow> Frames;
  size_t Commands = 0;
  // What the log lacked, for the report: empty for a whole log.
  std::vector<std::string> Problems;
};

// Reads a command packet {"p","c","g","s","t","b"}; none when the text is no JSON object.
std::optional<TDriveCommand> ReadCommand(const nlohmann::json& APacket);

// Reads the log's text ("[" CR LF, records joined by "," CR LF, CR LF "]").
TDriveLog ReadDriveLog(const std::string& AText);

}  // namespace kva::dataset
