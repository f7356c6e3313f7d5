#include "DriveLog.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "infra/JsonText.h"

namespace kva::dataset {

namespace {

constexpr std::string_view RecordSeparator = ",\r\n{";

double NumberOr0(const nlohmann::json& AObject, const char* AMember) {
  const auto It = AObject.find(AMember);
  return It != AObject.end() && It->is_number() ? It->get<double>() : 0;
}

// An integer member as T: a number beyond T's range (1e300, say) is T's nearest end, not a
// conversion the language leaves undefined; what is no number (NaN) is 0.
template <typename T>
T IntegerOr0(const nlohmann::json& AObject, const char* AMember) {
  const auto It = AObject.find(AMember);
  if (It == AObject.end()) return 0;
  if (It->is_number_unsigned()) return static_cast<T>(std::min<uint64_t>(It->get<uint64_t>(), std::numeric_limits<T>::max()));
  if (It->is_number_integer()) {
    return static_cast<T>(std::clamp<int64_t>(It->get<int64_t>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  if (!It->is_number_float()) return 0;
  const double Value = It->get<double>();
  if (std::isnan(Value)) return 0;
  // The ends as doubles: the largest int64 rounds up to 2^63, which is out of range itself.
  if (Value >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
  if (Value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(Value);
}

}  // namespace

std::optional<TDriveCommand> ReadCommand(const nlohmann::json& APacket) {
  if (!APacket.is_object()) return std::nullopt;
  TDriveCommand Command;
  Command.PacketNo = IntegerOr0<int64_t>(APacket, "p");
  Command.Gear = IntegerOr0<int32_t>(APacket, "g");
  Command.Steering = NumberOr0(APacket, "s");
  Command.Throttle = NumberOr0(APacket, "t");
  Command.Braking = NumberOr0(APacket, "b");
  return Command;
}

TDriveLog ReadDriveLog(const std::string& AText) {
  TDriveLog Log;
  std::string_view Rest = AText;
  if (!Rest.starts_with("[")) {
    Log.Problems.push_back("the log does not start with \"[\"");
    return Log;
  }
  Rest.remove_prefix(1);
  const size_t End = Rest.rfind("\r\n]");
  const bool Closed =
      End != std::string_view::npos && Rest.substr(End + 3).find_first_not_of(" \r\n\t") == std::string_view::npos;
  if (Closed) Rest = Rest.substr(0, End);

  // Every record starts on a line of its own with "{". A record's own text holds a line end
  // followed by "{" only when an AI program sent pretty-printed JSON: a piece that leaves its
  // braces open is joined to the next, unless the next parses alone (then the piece is
  // damaged). Each piece is read a bounded number of times: the time is linear in the log.
  std::vector<std::string_view> Pieces;
  while (Rest.find_first_not_of(" \r\n\t") != std::string_view::npos) {
    const size_t Next = Rest.find(RecordSeparator);
    Pieces.push_back(Rest.substr(0, Next));
    Rest = Next == std::string_view::npos ? std::string_view() : Rest.substr(Next + 3);  // from the "{"
  }
  auto Parse = [](std::string_view AText) { return ParseJsonText(AText); };
  std::optional<TDriveCommand> Current;
  std::optional<size_t> CarText;
  size_t Malformed = 0;
  for (size_t I = 0; I < Pieces.size(); ++I) {
    std::string Text(Pieces[I]);
    // A record's text goes on past a line end only while it leaves an object or array open
    // outside a string (JSON holds no line end in a string: one open there is damage).
    TJsonNesting Nesting;
    Nesting.Read(Text);
    const auto Open = [&] { return !Nesting.Broken() && !Nesting.InString() && Nesting.Depth() > 0; };
    while (Open() && I + 1 < Pieces.size() && Parse(Pieces[I + 1]).is_discarded()) {
      Nesting.Read(",\r\n");
      Nesting.Read(Pieces[++I]);
      Text += ",\r\n";
      Text += Pieces[I];
    }
    const nlohmann::json Record = Parse(Text);
    if (Record.is_discarded() && I + 1 == Pieces.size()) {
      Log.Problems.push_back("the last record is cut short (" + std::to_string(Text.size()) + " bytes)");
      break;
    }
    const auto Type = Record.is_object() ? Record.find("t") : Record.end();
    const auto Time = Record.is_object() ? Record.find("p") : Record.end();
    if (Type == Record.end() || Time == Record.end() || !Time->is_number_integer()) {
      ++Malformed;
      continue;
    }
    if (*Type == "F") {
      Log.Frames.push_back({static_cast<int64_t>(Log.Frames.size()) + 1, Time->get<int64_t>(), Current, CarText});
    } else if (*Type == "D") {
      if (auto Command = ReadCommand(Record.value("j", nlohmann::json()))) {
        const auto Source = Record.find("s");
        Command->FromAi = Source != Record.end() && *Source == AiCommandSource;
        if (!Log.Frames.empty() && !Log.Frames.back().Next) Log.Frames.back().Next = Command;
        Current = Command;
        ++Log.Commands;
      }
    } else if (*Type == "T") {
      // Parsed again to keep the car's members in the order it wrote them.
      const auto Ordered = ParseJsonText<nlohmann::ordered_json>(Text);
      Log.CarTexts.push_back({Time->get<int64_t>(), Ordered.value("j", nlohmann::ordered_json())});
      CarText = Log.CarTexts.size() - 1;
    } else if (*Type == "S" && !Log.Start) {
      const nlohmann::json Drive = Record.value("j", nlohmann::json());
      const auto Text = [&Drive](const char* AMember) {
        const auto It = Drive.is_object() ? Drive.find(AMember) : Drive.end();
        return It != Drive.end() && It->is_string() ? It->get<std::string>() : std::string();
      };
      Log.Start = TRecordingStart{Text("track"), Text("car"), Text("agent"), Text("start")};
    }
  }
  if (Malformed > 0) Log.Problems.push_back(std::to_string(Malformed) + " damaged records were skipped");
  if (!Closed) Log.Problems.push_back("the log has no end: the drive did not end cleanly");
  return Log;
}

}  // namespace kva::dataset
