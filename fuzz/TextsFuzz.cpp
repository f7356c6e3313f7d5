// Texts from the car and from an AI program: telemetry into the status text and the log, and
// commands as the communication log records them. Each message of the input is "<t|c><text>":
// t the car's telemetry, c an AI program's command. However odd the texts, the log reads back
// as one JSON array: the drive's "S" record, a "D" record for each command (a command that was
// JSON recorded as such and any other as a string), and a "T" record for each of the car's
// texts the rate limit kept.
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/Recording.h"
#include "agent/StatusText.h"
#include "fuzz/FuzzCommon.h"
#include "infra/JsonText.h"
#include "platform/AnsiText.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

std::string BaseName;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  char Template[] = "/tmp/kva-fuzz-texts-XXXXXX";
  Check(mkdtemp(Template) != nullptr);
  BaseName = std::string(Template) + "/drive";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TCommunicationLog Log;
  Log.Start(BaseName, {});
  std::vector<std::string> Commands;
  size_t CarTexts = 0;
  for (std::string_view Message : fuzz::Messages(AData, ASize)) {
    if (Message.empty()) continue;
    const std::string Text(Message.substr(1));
    if (Message[0] == 't') {
      const std::string Status = BuildStatusText(TKvaConnectionState::CONNECTED, TKvaSignalingSessionState::RemoteSession,
                                                 "connected", "", Text);
      Check(Status.ends_with(Text));
      Log.CarText(Text);
      ++CarTexts;
    } else {
      Log.AgentCommLog("D", Text, 0, 1);
      Commands.push_back(Text);
    }
  }
  Log.Stop();

  std::ifstream File(BaseName + ".json", std::ios::binary);
  std::stringstream Bytes;
  Bytes << File.rdbuf();
  const nlohmann::json Records = nlohmann::json::parse(FromAnsi(Bytes.str()), nullptr, /*allow_exceptions=*/false);
  Check(Records.is_array() && !Records.empty() && Records[0].value("t", "") == "S");
  size_t Command = 0, Kept = 0;
  for (size_t I = 1; I < Records.size(); ++I) {
    const nlohmann::json& Record = Records[I];
    Check(Record.is_object() && Record.contains("j"));
    if (Record.value("t", "") == "T") {
      ++Kept;
      continue;
    }
    Check(Record.value("t", "") == "D" && Command < Commands.size());
    // JSON that readers can take goes in as such; anything else as the text it was.
    const nlohmann::json Parsed = ParseJsonText(Commands[Command++]);
    Check(Parsed.is_discarded() ? Record["j"].is_string() : Record["j"] == Parsed);
  }
  Check(Command == Commands.size() && Kept <= CarTexts);
  return 0;
}
