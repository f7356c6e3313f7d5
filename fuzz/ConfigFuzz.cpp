// The configuration file, any bytes: loading never fails, and what was loaded saves and loads
// back to the same settings.
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>

#include "agent/KvaAgentConfig.h"
#include "fuzz/FuzzCommon.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

// A folder created once at start-up; every input overwrites the same two files in it.
std::string Folder;

// A tuple of the eleven getters, so the == in the round-trip check covers exactly these settings.
auto Settings(const TKvaAgentConfig& AConfig) {
  return std::make_tuple(AConfig.Token(), AConfig.Email(), AConfig.LastTrack(), AConfig.LastCar(),
                         AConfig.ZmqEnabled(), AConfig.ZmqDataQueue(), AConfig.ZmqControlsQueue(),
                         AConfig.ZmqFrameWidth(), AConfig.ZmqFrameHeight(), AConfig.ZmqScaleLinear(),
                         AConfig.ZmqScaleLinearSingleStep());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  char Template[] = "/tmp/kva-fuzz-config-XXXXXX";
  // mkdtemp fills in the XXXXXX inside Template itself, so Folder copies it only after the call
  // succeeds.
  Check(mkdtemp(Template) != nullptr);
  Folder = Template;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string Given = Folder + "/given.cfg", Saved = Folder + "/saved.cfg";
  // trunc keeps a shorter input from leaving bytes of the previous one behind.
  std::ofstream(Given, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(AData), ASize);

  TKvaAgentConfig Loaded(Given);
  Loaded.LoadFromFile("");
  Loaded.SaveToFile(Saved);
  TKvaAgentConfig Reloaded(Saved);
  Reloaded.LoadFromFile("");
  // Whatever settings the arbitrary file produced must survive a save and a reload unchanged.
  Check(Settings(Loaded) == Settings(Reloaded));
  return 0;
}
