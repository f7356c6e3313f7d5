// The faults a driver on a home connection meets, one row each: the simulator injects the
// fault at a moment of the drive (signing in, queued, driving), and the row says what the
// driver then sees (the status text, whether the session lives, the recording's files). The
// agent's window runs against the simulator's live cars in one process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "H264Pictures.h"
#include "TrackTest.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// Starting: the window opens with a stored sign-in (a refresh token).
enum class TMoment { Starting, SigningIn, Joining, Queued, Driving };

class FaultTest;

struct TFaultRow {
  const char* Name;
  TMoment Moment;
  std::function<void(FaultTest&)> Strike;
  const char* Shows;  // in the status text once the fault has struck
  bool SessionLives;  // otherwise the session ends by itself (signing in: the sign-in fails)
  // What else must hold once the agent has recovered (or the session has ended).
  std::function<void(FaultTest&)> Then = nullptr;
};

class FaultTest : public TrackTest {
public:
  void SetUp() override {
    TrackTest::SetUp();
    if (IsSkipped()) return;
    sim::TTrackSimulatorOptions Track = LiveTrack();
    Track.Queue = {.KeepAliveSeconds = 3, .AssignDelay = -1ms};  // assigned when a row says so
    Track.StreamKeepAliveSeconds = 1;
    StartLiveTrack(std::move(Track));
  }
  // Each window with a configuration of its own: no stored sign-in from the row before.
  void OpenWindow(const std::string& AConfigName) {
    TAgentOptions Options = WindowOptions(false);
    Options.ConfigFileName = Dir.File(AConfigName);
    Options.Service.PostTimeout = 3s;
    Options.Service.StreamRetryLimit = 4s;
    TrackTest::OpenWindow(std::move(Options));
    Form->EditTrack->SetText("molvik");
    Form->EditCar->SetText(TrackCar);
  }

  using TrackTest::PumpUntil;
  void PumpFor(std::chrono::milliseconds ATime) { PumpUntil([] { return false; }, ATime); }

  void Inject(const char* AFault) { ASSERT_EQ(Simulator->InjectFault(nlohmann::json::parse(AFault)), "") << AFault; }
  std::string Status() const { return Form->Label1->Text(); }
  bool Shows(const std::string& AText) const { return Status().find(AText) != std::string::npos; }
  bool SignedIn() const { return Form->SignalingManager().ConnectionState() == TKvaConnectionState::CONNECTED; }
  std::string Entry() const {
    const auto Entries = Simulator->Queue().EntryIds();
    return Entries.size() == 1 ? Entries.front() : std::string();
  }
  // The car's picture goes on arriving.
  bool PicturesFlow() {
    const int64_t Before = Form->Drive().FrameCounter();
    return PumpUntil([&] { return Form->Drive().FrameCounter() > Before + 10; }, 10s);
  }

  void SignIn() { Form->SignalingManager().SignInWithEmailAndPassword(sim::DemoEmail, sim::DemoPassword); }
  void Queue() {
    Form->ButtonNewSessionClick(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Entry().empty() && Simulator->OpenStreams() == 1; })) << Status();
  }
  void Drive() {
    ASSERT_TRUE(Simulator->Queue().Assign(Entry()));
    ASSERT_TRUE(PumpUntil([&] { return Form->Drive().FrameCounter() > 10; })) << DriveReport();
  }
  using TrackTest::Form;
  using TrackTest::Simulator;
  using TrackTest::TheCar;
};

// What a drive that ended left: the communication log whole, the video decoding.
void ExpectWholeRecording(const std::string& ABaseName) {
  ASSERT_FALSE(ABaseName.empty());
  const nlohmann::json Records = nlohmann::json::parse(ReadFileBytes(ABaseName + ".json"), nullptr, false);
  ASSERT_TRUE(Records.is_array()) << ABaseName;
  EXPECT_GT(PicturesIn(ReadFileBytes(ABaseName + ".h264")), 0);
}

const TFaultRow Rows[] = {
    {"the token service answers 503 at start", TMoment::Starting,
     [](FaultTest& T) { T.Inject(R"({"endpoint":"token","status":503})"); }, "Sign-in failed: INJECTED_FAULT", false},
    {"the identity service answers 503", TMoment::SigningIn,
     [](FaultTest& T) { T.Inject(R"({"endpoint":"identity","status":503})"); }, "Sign-in failed: INJECTED_FAULT", false},
    {"the identity service drops the connection", TMoment::SigningIn,
     // libcurl tries a request again once on a fresh connection when a reused one dies.
     [](FaultTest& T) { T.Inject(R"({"endpoint":"identity","drop":true,"count":2})"); }, "Sign-in failed: ", false},
    {"the identity service answers after the agent gave up", TMoment::SigningIn,
     [](FaultTest& T) { T.Inject(R"({"endpoint":"identity","delayMs":4000})"); }, "Sign-in failed: ", false},
    {"the queue refuses the join", TMoment::Joining,
     [](FaultTest& T) { T.Inject(R"({"endpoint":"join","status":503})"); },
     "Session closed: joining the queue failed: INJECTED_FAULT", false,
     [](FaultTest& T) {
       T.Form->ButtonNewSessionClick(nullptr);  // the next press tries again
       EXPECT_TRUE(T.PumpUntil([&] { return !T.Entry().empty(); }));
     }},
    {"the queue stream is cut", TMoment::Queued, [](FaultTest& T) { T.Inject(R"({"streams":"cut"})"); },
     "reconnecting", true},
    {"the service is away for 2 s", TMoment::Queued, [](FaultTest& T) { T.Inject(R"({"outageMs":2000})"); },
     "reconnecting", true},
    {"the database revokes the token", TMoment::Queued,
     [](FaultTest& T) {
       T.Simulator->ClearRequests();
       T.Inject(R"({"streams":"auth_revoked"})");
     },
     "", true,
     [](FaultTest& T) {
       ASSERT_TRUE(T.PumpUntil([&] { return !T.Simulator->RequestsTo("/v1/token").empty(); }));
       T.PumpFor(1s);
       EXPECT_EQ(T.Simulator->RequestsTo("/v1/token").size(), 1u) << "refreshed once";
       EXPECT_FALSE(T.Shows("reconnecting")) << T.Status();
     }},
    {"the database denies access", TMoment::Queued, [](FaultTest& T) { T.Inject(R"({"streams":"cancel"})"); },
     "Session closed: access denied to the queue", false},
    {"the database stays away past the retry limit", TMoment::Queued,
     [](FaultTest& T) {
       T.Inject(R"({"endpoint":"database","status":503,"count":1000})");
       T.Inject(R"({"streams":"cut"})");
     },
     "Session closed: the queue stream stayed away", false},
    {"the streams are cut while driving", TMoment::Driving,
     [](FaultTest& T) {
       T.Simulator->ClearRequests();
       T.Inject(R"({"streams":"cut"})");
     },
     "reconnecting", true,
     [](FaultTest& T) {
       // The whole session list came again: nothing in it was acted on twice.
       for (const sim::TRecordedRequest& Request : T.Simulator->Requests()) {
         EXPECT_EQ(Request.Body.find("\"offer\""), std::string::npos) << "the offer went out again";
       }
     }},
    {"identity tokens expire early while driving", TMoment::Driving,
     [](FaultTest& T) {
       T.Simulator->ClearRequests();
       T.Inject(R"({"tokensExpireIn":1})");
       ASSERT_TRUE(T.PumpUntil([&] { return !T.Simulator->RequestsTo("/v1/token").empty(); }));
       T.Inject(R"({"tokensExpireIn":0})");
     },
     "", true},
    {"keep-alives are dropped", TMoment::Driving,
     [](FaultTest& T) { T.Inject(R"({"endpoint":"keepalive","drop":true})"); }, "", true},
    {"the car closes its data channel", TMoment::Driving,
     [](FaultTest& T) { T.Inject(R"({"car":"molvik_i8_01","leave":"channel"})"); },
     "Session closed: the car closed the data channel", false},
    {"the car stops its video", TMoment::Driving,
     [](FaultTest& T) { T.Inject(R"({"car":"molvik_i8_01","leave":"video"})"); }, "video stalled", true},
    {"the car falls silent", TMoment::Driving,
     [](FaultTest& T) { T.Inject(R"({"car":"molvik_i8_01","leave":"silent"})"); }, "Session closed: the ", false},
    {"the video is lost for 500 ms", TMoment::Driving,
     [](FaultTest& T) {
       T.Inject(R"({"car":"molvik_i8_01","media":{"loss":1}})");
       T.PumpFor(500ms);
       T.Inject(R"({"car":"molvik_i8_01","media":{"loss":0}})");
     },
     "", true,
     // The loss shows when the video comes back (a packet arrives after the gap): the car sends
     // again what it still holds, a key frame is asked for what it cannot, and whole pictures
     // are drawn again.
     [](FaultTest& T) {
       const auto Repaired = [&] {
         const auto Link = T.Form->Drive().LinkStats();
         return T.TheCar()->KeyFrameRequests() > 0 || (Link && Link->Retransmitted > 0);
       };
       EXPECT_TRUE(T.PumpUntil(Repaired, 3s)) << "neither sent again nor a key frame asked for";
       const uint64_t Shown = T.Form->ShownFrames();
       EXPECT_TRUE(T.PumpUntil([&] { return T.Form->ShownFrames() > Shown + 10; }, 5s)) << "whole pictures again";
     }},
};

TEST_F(FaultTest, EveryFaultEndsInWhatTheDriverExpects) {
  int Number = 0;
  for (const TFaultRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Simulator->Faults().Clear();
    const std::string ConfigName = "KVAAgent" + std::to_string(++Number) + ".cfg";
    const auto Start = std::chrono::steady_clock::now();
    if (Row.Moment == TMoment::Starting) {
      TKvaAgentConfig Stored(Dir.File(ConfigName));
      Stored.SetEmail(sim::DemoEmail);
      Stored.SetToken(Simulator->Identity().IssueRefreshToken(sim::DemoEmail));
      Stored.SaveToFile("");
      Row.Strike(*this);
    }
    OpenWindow(ConfigName);
    if (Row.Moment == TMoment::Starting || Row.Moment == TMoment::SigningIn) {
      if (Row.Moment == TMoment::SigningIn) {
        Row.Strike(*this);
        SignIn();
      }
      ASSERT_TRUE(PumpUntil([&] { return Shows(Row.Shows); })) << Status();
      EXPECT_EQ(Form->SignalingManager().ConnectionState(), TKvaConnectionState::DISCONNECTED);
      SignIn();  // the next attempt goes through
      EXPECT_TRUE(PumpUntil([&] { return SignedIn() && !Shows("Sign-in failed"); })) << Status();
    } else {
      SignIn();
      ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
      if (Row.Moment != TMoment::Joining) Queue();
      if (Row.Moment == TMoment::Driving) Drive();
      const std::string Place = Entry();
      Row.Strike(*this);
      if (Row.Moment == TMoment::Joining) Form->ButtonNewSessionClick(nullptr);
      ASSERT_TRUE(PumpUntil([&] { return Shows(Row.Shows); })) << Status();
      if (Row.SessionLives) {
        // Back to normal: the streams open, the place in the queue kept, the car's picture.
        ASSERT_TRUE(PumpUntil([&] { return !Shows("reconnecting") && Simulator->OpenStreams() >= 1; })) << Status();
        EXPECT_TRUE(Form->Drive().HasSession());
        EXPECT_EQ(Entry(), Place) << "the place in the queue";
        if (Row.Moment == TMoment::Queued) Drive();
        if (!Shows("video stalled")) {
          EXPECT_TRUE(PicturesFlow()) << DriveReport();
        }
      } else {
        ASSERT_TRUE(PumpUntil([&] { return !Form->Drive().HasSession(); }));
        EXPECT_EQ(Form->ButtonNewSession->Text(), "New Session");
        if (Row.Moment == TMoment::Driving) ExpectWholeRecording(Form->Drive().RecordingBaseName());
      }
    }
    if (Row.Then) Row.Then(*this);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 40s);
    // The next row starts afresh: no window, no entry in the queue, no stream still open.
    Form.reset();
    for (const std::string& Id : Simulator->Queue().EntryIds()) Simulator->Queue().Drop(Id);
    ASSERT_TRUE(test::PumpUntil([&] { return Simulator->OpenStreams() == 0; }, 5s));
  }
}

}  // namespace

namespace {

// The program killed in the middle of a drive: what it wrote until then is whole.
TEST_F(FaultTest, AnAgentKilledMidDriveLeavesWholeFiles) {
  namespace fs = std::filesystem;
  const fs::path RecFolder = Dir.Path() / "rec";
  // In the build tree the agent keeps its log beside itself.
  const fs::path LogFolder = fs::path(KVA_AGENT_EXECUTABLE).parent_path();
  const auto Before = std::chrono::file_clock::now();
  const std::string Base = Simulator->BaseUrl();
  TChildProcess Agent({KVA_AGENT_EXECUTABLE, "--email", sim::DemoEmail, "--password", sim::DemoPassword, "--track",
                       "molvik", "--car", TrackCar, "--drive", "60", "--rec-dir", RecFolder.string()},
                      {"KVA_IDENTITY_HOST=" + Base, "KVA_SECURE_TOKEN_HOST=" + Base, "KVA_QUEUE_HOST=" + Base,
                       "KVA_DATABASE_URL=" + Base + "/db/", std::string("KVA_WEB_API_KEY=") + TrackApiKey},
                      Dir.Path().string());
  ASSERT_TRUE(Agent.Started());

  // Its drive: the car assigned when it queues, then a few seconds of pictures and commands.
  fs::path Recording;
  ASSERT_TRUE(PumpUntil([&] {
    if (Entry().empty()) return false;
    Simulator->Queue().Assign(Entry());
    std::error_code NoFolderYet;
    for (const auto& File : fs::directory_iterator(RecFolder, NoFolderYet)) {
      if (File.path().extension() == ".h264" && File.last_write_time() >= Before && File.file_size() > 100'000) {
        Recording = File.path();
      }
    }
    return !Recording.empty() && TheCar()->State().CommandsApplied > 10;
  }, 30s));
  PumpFor(300ms);
  const auto Killed = std::chrono::file_clock::now();
  const int Status = Agent.Stop(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(Status));

  // The communication log: whole records only, an array once the end is added.
  const std::string Name = Recording.replace_extension().string();
  const auto Records = nlohmann::json::parse(ReadFileBytes(Name + ".json") + "\r\n]", nullptr, false);
  ASSERT_TRUE(Records.is_array());
  int Frames = 0;
  for (const auto& Record : Records) Frames += Record.value("t", "") == "F";
  EXPECT_GT(Frames, 10);
  // The video: every unit written whole, decoding to (about) the pictures logged.
  EXPECT_NEAR(PicturesIn(ReadFileBytes(Name + ".h264")), Frames, 2);
  // The program's log: whole lines, the last written within a second of the kill.
  bool FoundLog = false;
  for (const auto& File : fs::directory_iterator(LogFolder)) {
    if (!File.path().filename().string().starts_with("log_") || File.last_write_time() < Before) continue;
    FoundLog = true;
    const std::string Log = ReadFileBytes(File.path().string());
    EXPECT_TRUE(Log.ends_with("\r\n"));
    EXPECT_NE(Log.find("SendDataViaDataChannel"), std::string::npos);
    EXPECT_GE(File.last_write_time(), Killed - 1s);
  }
  EXPECT_TRUE(FoundLog);
  for (const char* Extension : {".json", ".h264"}) fs::remove(Name + Extension);
}

// The recording's disk fills up in the middle of a drive: the recording stops, whole, and the
// drive goes on with its picture.
TEST_F(FaultTest, AFullDiskStopsTheRecordingNotThePicture) {
  TFullDisk Disk(Dir.Path() / "rec", 256 * 1024);
  OpenWindow("KVAAgent.cfg");
  SignIn();
  ASSERT_TRUE(PumpUntil([&] { return SignedIn(); }));
  Queue();
  Drive();
  ASSERT_TRUE(PumpUntil([&] { return Shows("recording stopped: "); }, 60s)) << Status();
  EXPECT_TRUE(Form->Drive().HasRtcSession()) << Status();
  const uint64_t Shown = Form->ShownFrames();
  EXPECT_TRUE(PicturesFlow()) << DriveReport();
  EXPECT_TRUE(PumpUntil([&] { return Form->ShownFrames() > Shown + 10; })) << "the picture goes on";

  const std::string Base = Form->Drive().RecordingBaseName();
  std::string Log = ReadFileBytes(Base + ".json");
  if (!Log.ends_with("]")) Log += "\r\n]";  // the README's recovery
  const auto Records = nlohmann::json::parse(Log, nullptr, false);
  ASSERT_TRUE(Records.is_array()) << Log.size();
  int Frames = 0;
  for (const auto& Record : Records) Frames += Record.value("t", "") == "F";
  EXPECT_GT(Frames, 0);
  // The video stops first (its units are written before they are decoded); the log hears of
  // it at the next redraw and may hold a few frames more.
  const int Pictures = PicturesIn(ReadFileBytes(Base + ".h264"));
  EXPECT_GT(Pictures, 0) << "the video decodes to its last whole unit";
  EXPECT_LE(Pictures, Frames + 1);
  Form.reset();
}

}  // namespace
