// Reading a drive's communication log back: what drive it is ("S"), the "F" records of the
// frames decoded, the "D" records of the commands sent and the "T" records of the car's texts,
// in the order written. A log cut short (the agent ended mid-drive) gives every whole record
// it holds and says what was missing; a log written before "S" and "T" reads as before.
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

// What the "S" record says of a drive: its track and car, the agent's version and when it
// started (UTC, ISO 8601), as written.
struct TRecordingStart {
  std::string Track, Car, AgentVersion, Start;
};

// A text from the car: when it came, and the text (JSON, in its own members' order, or a JSON
// string when it was none).
struct TCarText {
  int64_t TimeUs = 0;
  nlohmann::ordered_json Text;
};

// One frame decoded: its number in the drive (from 1), when (microseconds since the
// recording started), the command in force then (the last one sent before it), the first one
// sent after it before the next frame (what the driver or the program did on seeing it), and
// the car's last text before it (an index into TDriveLog::CarTexts).
struct TFrameRow {
  int64_t Frame = 0;
  int64_t TimeUs = 0;
  std::optional<TDriveCommand> Command;  // none before the first command
  std::optional<size_t> CarText;         // none before the car's first text
  std::optional<TDriveCommand> Next;     // none when no command came before the next frame
};

struct TDriveLog {
  std::optional<TRecordingStart> Start;  // none in a log written before "S"
  std::vector<TFrameRow> Frames;
  std::vector<TCarText> CarTexts;
  size_t Commands = 0;
  // What the log lacked, for the report: empty for a whole log.
  std::vector<std::string> Problems;
};

// Reads a command packet {"p","c","g","s","t","b"}; none when the text is no JSON object.
std::optional<TDriveCommand> ReadCommand(const nlohmann::json& APacket);

// Reads the log's text ("[" CR LF, records joined by "," CR LF, CR LF "]").
TDriveLog ReadDriveLog(const std::string& AText);

}  // namespace kva::dataset
