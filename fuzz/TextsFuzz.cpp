// Texts from the car and from an AI program: telemetry into the status text, and commands as
// the communication log records them. Each message of the input is "<t|c><text>": t the
// car's telemetry, c an AI program's command. However odd the commands, the log reads back
// as one JSON array with a record for each, and a command that was JSON is recorded as such.
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/Recording.h"
#include "agent/StatusText.h"
#include "fuzz/FuzzCommon.h"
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
    const nlohmann::json Command = nlohmann::json::parse(Commands[I], nullptr, /*allow_exceptions=*/false);
    if (!Command.is_discarded()) Check(Record["j"] == Command);
  }
  return 0;
}
