// Texts from the car and from an AI program: telemetry into the status text, and commands as
// the communication log records them. Each message of the input is "<t|c><text>": t the
// car's telemetry, c an AI program's command. However odd the commands, the log reads back
// as one JSON array with a record for each, a command that was JSON recorded as such and any
// other as a string.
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
  Log.Start(BaseName);
  std::vector<std::string> Commands;
  for (std::string_view Message : fuzz::Messages(AData, ASize)) {
    if (Message.empty()) continue;
    const std::string Text(Message.substr(1));
    if (Message[0] == 't') {
      const std::string Status = BuildStatusText(TKvaConnectionState::CONNECTED, TKvaSignalingSessionState::RemoteSession,
                                                 "connected", "", Text);
      Check(Status.ends_with(Text));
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
  Check(Records.is_array() && Records.size() == Commands.size());
  for (size_t I = 0; I < Commands.size(); ++I) {
    const nlohmann::json& Record = Records[I];
    Check(Record.is_object() && Record.value("t", "") == "D");
    // JSON that readers can take goes in as such; anything else as the text it was.
    const nlohmann::json Command = ParseJsonText(Commands[I]);
    Check(Command.is_discarded() ? Record["j"].is_string() : Record["j"] == Command);
  }
  return 0;
}
