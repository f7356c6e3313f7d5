/*
 * ThisProcessForAppPaths reads the facts off the running process and its environment, and
 * ChooseAppPaths turns them into paths: beside the executable when its folder is writable and
 * either already holds a configuration or lies in the build tree, and under the XDG folders
 * otherwise.
 */
#include "AppPaths.h"

#include <cstdlib>
#include <filesystem>

#include <pwd.h>
#include <unistd.h>

#include "agent/ConfigBase.h"
#include "platform/Process.h"

namespace kva {

namespace {

namespace fs = std::filesystem;

// An XDG variable's folder: its value when absolute, otherwise ADefault under the home folder.
std::string XdgFolder(const std::string& AValue, const std::string& AHome, const char* ADefault) {
  // An empty or relative value falls back, so XDG_CONFIG_HOME="cfg" with home "/home/u" gives
  // "/home/u/.config".
  if (!AValue.empty() && AValue.front() == '/') return AValue;
  return (fs::path(AHome) / ADefault).string();
}

std::string Environment(const char* AName) {
  // An unset variable reads as empty, the same as one set empty, so either takes the default.
  const char* Value = std::getenv(AName);
  return Value ? Value : "";
}

}  // namespace

TAppPaths ChooseAppPaths(const TAppPathsFacts& AFacts) {
  const fs::path Folder = fs::path(AFacts.ExecutablePath).parent_path();
  TAppPaths Paths;
  // A writable folder alone is not enough: it must also hold a configuration or be the build tree.
  Paths.Portable = AFacts.ExecutableFolderWritable && (AFacts.ConfigurationBesideExecutable || AFacts.InBuildTree);
  if (Paths.Portable) {
    Paths.ConfigFile = TConfigBase::ConfigFileFor(AFacts.ExecutablePath);
    // Recording folders end with "/" in both branches; log folders do not.
    Paths.RecordingFolder = (Folder / "rec").string() + "/";
    Paths.LogFolder = Folder.string();
    return Paths;
  }
  // Only the configuration file's name is kept, moved into a kvaagent folder under the
  // configuration home.
  Paths.ConfigFile = (fs::path(XdgFolder(AFacts.XdgConfigHome, AFacts.Home, ".config")) / "kvaagent" /
                      fs::path(TConfigBase::ConfigFileFor(AFacts.ExecutablePath)).filename())
                         .string();
  Paths.RecordingFolder =
      (fs::path(XdgFolder(AFacts.XdgDataHome, AFacts.Home, ".local/share")) / "kvaagent" / "rec").string() + "/";
  Paths.LogFolder = (fs::path(XdgFolder(AFacts.XdgStateHome, AFacts.Home, ".local/state")) / "kvaagent" / "log").string();
  return Paths;
}

std::string LocalTrackConfigFile(const std::string& AConfigFile) {
  fs::path Path(AConfigFile);
  return (Path.parent_path() / (Path.stem().string() + "-local-track" + Path.extension().string())).string();
}

TAppPathsFacts ThisProcessForAppPaths() {
  TAppPathsFacts Facts;
  Facts.ExecutablePath = ExecutablePath();
  const fs::path Folder = fs::path(Facts.ExecutablePath).parent_path();
  Facts.ExecutableFolderWritable = ::access(Folder.c_str(), W_OK) == 0;
  std::error_code Error;
  Facts.ConfigurationBesideExecutable = fs::exists(TConfigBase::ConfigFileFor(Facts.ExecutablePath), Error);
#ifdef KVA_BUILD_TREE
  // On an error weakly_canonical gives an empty path, and an empty tree leaves InBuildTree false.
  const fs::path Tree = fs::weakly_canonical(KVA_BUILD_TREE, Error);
  const fs::path Here = fs::weakly_canonical(Folder, Error);
  // The "/" suffix keeps a sibling such as "/src/build2" from matching the tree "/src/build".
  Facts.InBuildTree = !Tree.empty() && (Here == Tree || Here.string().starts_with(Tree.string() + "/"));
#endif
  Facts.Home = Environment("HOME");
  // If HOME is empty and no user entry is found, Home stays empty and the XDG defaults become
  // relative paths.
  if (Facts.Home.empty()) {
    if (const passwd* User = ::getpwuid(::getuid())) Facts.Home = User->pw_dir;
  }
  Facts.XdgConfigHome = Environment("XDG_CONFIG_HOME");
  Facts.XdgDataHome = Environment("XDG_DATA_HOME");
  Facts.XdgStateHome = Environment("XDG_STATE_HOME");
  return Facts;
}

}  // namespace kva
