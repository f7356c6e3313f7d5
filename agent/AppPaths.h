// Where the agent keeps its files. A portable folder keeps them beside the executable, as the
// program always did: the build tree, or a folder the user can write that already holds a
// configuration (the tests, scripts/run.sh, a copy on a stick). An installed program follows
// the XDG base directories instead: the configuration in $XDG_CONFIG_HOME/kvaagent, the
// recordings in $XDG_DATA_HOME/kvaagent/rec, the logs in $XDG_STATE_HOME/kvaagent/log (each
// under ~ when unset or not absolute, as XDG has it). The working directory never
// matters.
#pragma once

#include <string>

namespace kva {

// What the choice depends on, read off the process by ThisProcessForAppPaths.
struct TAppPathsFacts {
  std::string ExecutablePath;
  bool ExecutableFolderWritable = false;
  bool ConfigurationBesideExecutable = false;
  bool InBuildTree = false;  // the executable lies in the tree it was built in
  std::string Home;
  std::string XdgConfigHome, XdgDataHome, XdgStateHome;  // as the environment has them
};

struct TAppPaths {
  bool Portable = false;
  std::string ConfigFile;
  std::string RecordingFolder;  // ends with "/"
  std::string LogFolder;
};

TAppPaths ChooseAppPaths(const TAppPathsFacts& AFacts);
TAppPathsFacts ThisProcessForAppPaths();

// The configuration of runs on a local track (--local-track), beside AConfigFile: their
// sign-in and boxes are not the service's.
std::string LocalTrackConfigFile(const std::string& AConfigFile);

}  // namespace kva
