/*
 * Tests how TKvaAgentConfig writes and reads its JSON file. It checks a default file's exact
 * bytes, escaping, lenient loading, saving into missing folders, owner-only modes, and saves from
 * two threads while a third reads. Every load and save here passes an empty string, and the checks
 * show that the file named at construction is the one read and written. The fixture's temporary
 * folder holds that file, and Loaded writes given content into it before loading.
 */
#include "agent/KvaAgentConfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <sys/stat.h>
#include <thread>

#include "TestUtil.h"
#include "agent/Recording.h"
#include "infra/LoggingThread.h"
#include "platform/FileStream.h"

using namespace kva;
using kva::test::ReadFileBytes;
using kva::test::WriteFileBytes;

namespace {

class ConfigTest : public ::testing::Test {
protected:
  std::string FileName() const { return Dir.File("KVAAgent.cfg"); }
  // Writes AContent to the fixture's file, then returns a config loaded from it; because it is
  // held on the heap, a test can load and save in one expression.
  std::unique_ptr<TKvaAgentConfig> Loaded(const std::string& AContent) {
    WriteFileBytes(FileName(), AContent);
    auto Config = std::make_unique<TKvaAgentConfig>(FileName());
    Config->LoadFromFile("");
    return Config;
  }

  test::TTempDir Dir;
};

// The exact bytes a default configuration saves: CRLF line ends, a four-space indent, a fixed key
// order and 30 keys. The concurrent test checks every read against that count of 30.
const char* const FreshFile =
    "{\r\n"
    "    \"token\": \"\",\r\n"
    "    \"email\": \"\",\r\n"
    "    \"lastTrack\": \"\",\r\n"
    "    \"lastCar\": \"\",\r\n"
    "    \"zmqEnabled\": false,\r\n"
    "    \"zmqDataQueue\": \"tcp://127.0.0.1:5551\",\r\n"
    "    \"zmqControlsQueue\": \"tcp://127.0.0.1:5552\",\r\n"
    "    \"zmqFrameWidth\": 0,\r\n"
    "    \"zmqFrameHeight\": 0,\r\n"
    "    \"zmqScaleLinear\": false,\r\n"
    "    \"zmqScaleLinearSingleStep\": false,\r\n"
    "    \"keySteeringRampMs\": 350,\r\n"
    "    \"keyThrottleRampMs\": 500,\r\n"
    "    \"keyBrakingRampMs\": 250,\r\n"
    "    \"stickDeadZonePercent\": 8,\r\n"
    "    \"forceFeedbackPercent\": 50,\r\n"
    "    \"aiSilenceHoldMs\": 300,\r\n"
    "    \"jitterBufferCapMs\": 150,\r\n"
    "    \"recordingFolder\": \"\",\r\n"
    "    \"identityHost\": \"\",\r\n"
    "    \"secureTokenHost\": \"\",\r\n"
    "    \"queueHost\": \"\",\r\n"
    "    \"databaseUrl\": \"\",\r\n"
    "    \"stunServer\": \"\",\r\n"
    "    \"webApiKey\": \"\",\r\n"
    "    \"windowLeft\": 0,\r\n"
    "    \"windowTop\": 0,\r\n"
    "    \"windowWidth\": 0,\r\n"
    "    \"windowHeight\": 0,\r\n"
    "    \"windowFullscreen\": false\r\n"
    "}";

TEST_F(ConfigTest, AFreshConfigurationIsWrittenByteExact) {
  TKvaAgentConfig Config(FileName());
  Config.LoadFromFile("");  // no file: defaults
  Config.SaveToFile("");
  EXPECT_EQ(ReadFileBytes(FileName()), FreshFile);
}

// Quotes and backslashes must come out escaped, UTF-8 bytes written as they are, and a negative
// width kept; reloading the file proves that every value survives the round trip.
TEST_F(ConfigTest, ValuesAreWrittenAsJsonInTheirPlaces) {
  TKvaAgentConfig Config(FileName());
  Config.SetToken("AMf-\"quoted\"\\token");
  Config.SetEmail("fr\xC3\xA4nzi@example.com");
  Config.SetLastTrack("molvik");
  Config.SetZmqEnabled(true);
  Config.SetZmqFrameWidth(-3);
  Config.SaveToFile("");
  const std::string Text = ReadFileBytes(FileName());
  EXPECT_NE(Text.find("\r\n    \"token\": \"AMf-\\\"quoted\\\"\\\\token\",\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\r\n    \"email\": \"fr\xC3\xA4nzi@example.com\",\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\r\n    \"zmqEnabled\": true,\r\n"), std::string::npos);
  EXPECT_NE(Text.find("\r\n    \"zmqFrameWidth\": -3,\r\n"), std::string::npos);

  TKvaAgentConfig Reloaded(FileName());
  Reloaded.LoadFromFile("");
  EXPECT_EQ(Reloaded.Token(), "AMf-\"quoted\"\\token");
  EXPECT_EQ(Reloaded.Email(), "fr\xC3\xA4nzi@example.com");
  EXPECT_EQ(Reloaded.ZmqFrameWidth(), -3);
}

TEST_F(ConfigTest, LoadingOddAndBrokenFiles) {
  struct TCase {
    const char* Name;
    std::string Content;
    std::string Token, DataQueue;
    bool ZmqEnabled;
    int32_t Width;
  };
  // Keys match whatever their case. A value of the wrong type, a null, or a number that does not
  // fit in 32 bits leaves that key's default. A document that is not an object, not valid JSON or
  // not text leaves every default.
  const TCase Cases[] = {
      {"only one key", R"({"zmqEnabled": true})", "", "tcp://127.0.0.1:5551", true, 0},
      {"keys in capitals", R"({"TOKEN": "t1", "ZMQDATAQUEUE": "tcp://*:7000", "ZmqFrameWidth": 320})", "t1",
       "tcp://*:7000", false, 320},
      {"unknown keys", R"({"colour": "red", "token": "t2"})", "t2", "tcp://127.0.0.1:5551", false, 0},
      {"wrong types keep the default", R"({"token": 5, "zmqEnabled": "yes", "zmqFrameWidth": "640", "zmqDataQueue": null})",
       "", "tcp://127.0.0.1:5551", false, 0},
      {"numbers outside 32 bits", R"({"zmqFrameWidth": 4294967296})", "", "tcp://127.0.0.1:5551", false, 0},
      {"an array", R"(["token", "x"])", "", "tcp://127.0.0.1:5551", false, 0},
      {"a bare value", R"("token")", "", "tcp://127.0.0.1:5551", false, 0},
      {"malformed JSON", R"({"token": "x", )", "", "tcp://127.0.0.1:5551", false, 0},
      {"an empty file", "", "", "tcp://127.0.0.1:5551", false, 0},
      {"not text", std::string("\xFF\xFE{\0\"", 5), "", "tcp://127.0.0.1:5551", false, 0},
  };
  for (const TCase& Case : Cases) {
    const auto Config = Loaded(Case.Content);
    EXPECT_EQ(Config->Token(), Case.Token) << Case.Name;
    EXPECT_EQ(Config->ZmqDataQueue(), Case.DataQueue) << Case.Name;
    EXPECT_EQ(Config->ZmqEnabled(), Case.ZmqEnabled) << Case.Name;
    EXPECT_EQ(Config->ZmqFrameWidth(), Case.Width) << Case.Name;
    // No case sets the controls queue, so it must stay at its default in every case, including the
    // broken ones.
    EXPECT_EQ(Config->ZmqControlsQueue(), "tcp://127.0.0.1:5552") << Case.Name;
  }
}

TEST_F(ConfigTest, ABrokenFileIsOverwrittenInCanonicalFormByTheNextSave) {
  // Loading a broken file keeps none of its bytes: the next save writes the full default form.
  Loaded("[1, 2")->SaveToFile("");
  EXPECT_EQ(ReadFileBytes(FileName()), FreshFile);
}

TEST_F(ConfigTest, SaveCreatesMissingFoldersAndRaisesWhenItCannotWrite) {
  TKvaAgentConfig Config(Dir.File("a/b/c/KVAAgent.cfg"));
  Config.SaveToFile("");
  EXPECT_EQ(ReadFileBytes(Dir.File("a/b/c/KVAAgent.cfg")), FreshFile);

  test::WriteFileBytes(Dir.File("plainfile"), "x");
  // A plain file stands where a folder is needed, so the folder cannot be created and the save
  // must raise rather than fail quietly.
  TKvaAgentConfig Blocked(Dir.File("plainfile/KVAAgent.cfg"));
  EXPECT_ANY_THROW(Blocked.SaveToFile(""));
}

TEST_F(ConfigTest, TheFileIsReadableByItsOwnerOnly) {
  // A file another program left readable by all is replaced by one that is not.
  WriteFileBytes(FileName(), "{}");
  // The file is made 0644 first, so the check proves that a save narrows an existing file's mode.
  // The second pass shows that the mode holds when the file is already there.
  ASSERT_EQ(::chmod(FileName().c_str(), 0644), 0);
  TKvaAgentConfig Config(FileName());
  Config.SetToken("refresh-token");
  for (int Save = 0; Save < 2; ++Save) {
    Config.SaveToFile("");
    struct stat Status {};
    ASSERT_EQ(::stat(FileName().c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0600u) << "save " << Save;
  }
}

TEST_F(ConfigTest, ConcurrentSavesNeverLeaveATornFile) {
  TKvaAgentConfig Config(FileName());
  Config.SaveToFile("");
  std::atomic<bool> Done = false;
  std::atomic<int> BadReads = 0, Reads = 0;
  std::thread Reader([&] {
    while (!Done) {
      const auto Document = nlohmann::json::parse(ReadFileBytes(FileName()), nullptr, false);
      // Parsing with exceptions turned off gives a non-object on bad input, so a read caught
      // mid-write counts as bad, whether it is invalid JSON or has fewer than 30 keys.
      if (!Document.is_object() || Document.size() != 30) ++BadReads;
      ++Reads;
    }
  });
  // The UI thread and an HTTP worker both change and save the configuration.
  std::thread Ui([&] {
    for (int I = 0; I < 200; ++I) {
      // The padding of I % 7 * 50 characters changes each save's length, so a reader that caught a
      // partial overwrite would see cut-off text.
      Config.SetLastTrack("track-" + std::to_string(I) + std::string(I % 7 * 50, 'x'));
      Config.SaveToFile("");
    }
  });
  std::thread Worker([&] {
    for (int I = 0; I < 200; ++I) {
      Config.SetToken("token-" + std::to_string(I) + std::string(I % 5 * 80, 'y'));
      Config.SaveToFile("");
    }
  });
  Ui.join();
  Worker.join();
  Done = true;
  Reader.join();
  EXPECT_EQ(BadReads, 0) << "of " << Reads << " reads";
  TKvaAgentConfig Final(FileName());
  Final.LoadFromFile("");
  EXPECT_EQ(Final.Token(), Config.Token()) << "the last change is the one kept";
  EXPECT_EQ(Final.LastTrack(), Config.LastTrack());
  // Only the configuration file may remain in the folder, so nothing else that a save writes may
  // be left behind.
  for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path())) {
    EXPECT_EQ(Entry.path().filename(), "KVAAgent.cfg") << "no temporary file is left behind";
  }
}

TEST(ConfigFileForTest, TheExtensionIsReplacedOrAppended) {
  // Only the last extension of the file name is replaced, never a dot in a folder name, and .cfg
  // is appended when the name has none.
  EXPECT_EQ(TConfigBase::ConfigFileFor("/opt/kva/KVAAgent"), "/opt/kva/KVAAgent.cfg");
  EXPECT_EQ(TConfigBase::ConfigFileFor("/opt/kva/KVAAgent.exe"), "/opt/kva/KVAAgent.cfg");
  EXPECT_EQ(TConfigBase::ConfigFileFor("/opt/kva.v2/Renamed.bin"), "/opt/kva.v2/Renamed.cfg");
  // JsonKey drops the leading F and lowers the next letter.
  EXPECT_EQ(TConfigBase::JsonKey("FZmqScaleLinearSingleStep"), "zmqScaleLinearSingleStep");
  EXPECT_EQ(TKvaAgentConfig().GetAppDefaultConfig().substr(TKvaAgentConfig().GetAppDefaultConfig().rfind('/') + 1),
            "kva_agent_tests.cfg");
}

// The configuration, a recording and the logger must all create their folders as 0700 and their
// files as 0600. The recording's file takes a .json suffix after the stem it is given.
TEST_F(ConfigTest, WhatTheAgentWritesIsItsOwnersAlone) {
  const auto Mode = [](const std::filesystem::path& APath) {
    struct stat Status {};
    EXPECT_EQ(::stat(APath.c_str(), &Status), 0) << APath;
    return Status.st_mode & 0777;
  };
  // Folders made for the configuration, a recording and the log: 0700; their files: 0600.
  TKvaAgentConfig Config(Dir.File("config/kvaagent/KVAAgent.cfg"));
  Config.SaveToFile("");
  TCommunicationLog Recording;
  Recording.Start(Dir.File("data/rec/20260101-000000000"), {});
  Recording.Stop();
  TLoggingThread Logger;
  CreatePrivateFolders(Dir.File("state/log"));
  Logger.SaveToFile(Dir.File("state/log/log.txt"));
  const std::pair<std::string, unsigned> Expected[] = {
      {"config", 0700}, {"config/kvaagent", 0700}, {"config/kvaagent/KVAAgent.cfg", 0600},
      {"data/rec", 0700}, {"data/rec/20260101-000000000.json", 0600},
      {"state/log", 0700}, {"state/log/log.txt", 0600}};
  for (const auto& [Name, Bits] : Expected) EXPECT_EQ(Mode(Dir.Path() / Name), Bits) << Name;

  // A configuration found readable by others is narrowed when it is loaded.
  ASSERT_EQ(::chmod(Dir.File("config/kvaagent/KVAAgent.cfg").c_str(), 0644), 0);
  test::TLogCapture Log;
  TKvaAgentConfig Reloaded(Dir.File("config/kvaagent/KVAAgent.cfg"));
  Reloaded.LoadFromFile("");
  EXPECT_EQ(Mode(Dir.File("config/kvaagent/KVAAgent.cfg")), 0600u);
  EXPECT_TRUE(Log.Contains("was readable by others; now by its owner only"));
}

}  // namespace
