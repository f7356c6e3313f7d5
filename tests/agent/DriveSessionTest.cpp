// The drive session's own threads, without GStreamer: a fake car session raises frames, texts
// and link states from a media thread of its own while the UI thread copies frames, sends
// commands, watches the link and closes the drive. Run under ThreadSanitizer with the suites
// that run threads.
#include "agent/DriveSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "TestUtil.h"
#include "platform/MainThread.h"
#include "sim/TrackSimulator.h"
#include "video/FMXTextureBitmap.h"

using namespace kva;
using namespace std::chrono_literals;

namespace {

constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";

// A car's session whose media thread, from the peer connection on, reports a frame every 2 ms
// (unless it sends no pictures) and a text every 10 ms, with the link and the channel open.
class TFakeCarSession : public TKvaRtcSession {
public:
  explicit TFakeCarSession(bool ASendsPictures = true) : FSendsPictures(ASendsPictures) {}
  ~TFakeCarSession() override {
    FStop = true;
    if (FMedia.joinable()) FMedia.join();
  }
  bool CreatePeerConnection() override {
    FMedia = std::thread([this] {
      DoIceConnectionStateChanged(TIceConnectionState::Connected);
      DoDataChannelStateChaged(TDataChannelDataState::Open);
      for (int Tick = 0; !FStop; ++Tick) {
        if (FSendsPictures) RaiseNewFrame();
        if (Tick % 5 == 0) DoOnDataFromDataChannel("{\"speed\":" + std::to_string(Tick) + "}");
        std::this_thread::sleep_for(2ms);
      }
    });
    return true;
  }
  TPictureHandoff* Pictures() override { return &FPictures; }
  bool SendData(const std::string&) override { return true; }
  bool SetLocalDescription(const std::string&, const std::string&) override { return true; }
  bool SetRemoteDescription(const std::string&, const std::string&) override { return true; }
  bool AddStream(bool) override { return true; }
  bool AddDataChannel() override { return true; }
  bool CreateOffer() override { return true; }
  bool CreateAnswer() override { return true; }
  bool AddIceCandidate(const TIceCandidate&) override { return true; }
  void ClosePeerConnection() override {}

private:
  const bool FSendsPictures;
  TPictureHandoff FPictures;
  std::atomic<bool> FStop = false;
  std::thread FMedia;
};

// The simulator's service, signed in.
class SignedInDriveTest : public ::testing::Test {
protected:
  void SetUp() override {
    MainThread().BindToCurrentThread();
    sim::TTrackSimulatorOptions Options{.ApiKey = ApiKey};
    Options.Queue.AssignDelay = 0ms;
    Simulator = std::make_unique<sim::TTrackSimulator>(Options);
    Simulator->Start(0);
    const std::string Base = Simulator->BaseUrl();
    Manager = std::make_unique<TKvaSignalingManager>("test-host", TKvaServiceSettings::AllAt(Base, ApiKey));
    Manager->SignInWithEmailAndPassword(sim::DemoEmail, sim::DemoPassword);
    ASSERT_TRUE(test::WaitUntil([&] { return Manager->ConnectionState() == TKvaConnectionState::CONNECTED; }));
  }

  std::unique_ptr<sim::TTrackSimulator> Simulator;
  std::unique_ptr<TKvaSignalingManager> Manager;
  test::TTempDir Dir;
};

TEST_F(SignedInDriveTest, TheMediaThreadsAndTheUiThreadShareTheDriveSafely) {
  std::atomic<int> StateChanges = 0, NewFrames = 0;
  const auto Drive = std::make_shared<TDriveSession>(
      *Manager, TDriveSession::THost{[&] { ++StateChanges; }, [&] { ++NewFrames; }, [] {},
                                    [] { return std::make_unique<TFakeCarSession>(); }, Dir.File("rec") + "/"});

  // A car stays taken a while after its driver left: each round drives another.
  const std::pair<const char*, const char*> Cars[] = {{"molvik", "molvik_i8_01"}, {"molvik", "molvik_i8_02"}, {"arvel", "arvel_01"}};
  for (int Round = 0; Round < 3; ++Round) {
    ASSERT_TRUE(Drive->StartNewSession(Cars[Round].first, Cars[Round].second, "test"));
    ASSERT_TRUE(test::PumpUntil([&] { return Drive->HasRtcSession(); }, 10s)) << "round " << Round;
    int Copied = 0;
    test::PumpUntil(
        [&] {
          Copied += Drive->NewPicture() != nullptr;
          Drive->SendCommand("{\"p\":" + std::to_string(Copied) + "}", Copied % 2 == 0);
          Drive->Watch(std::chrono::steady_clock::now());
          (void)Drive->DataChannelString();
          (void)Drive->SinceTelemetry();
          (void)Drive->Condition();
          return Copied > 50;
        },
        10s);
    EXPECT_GT(Copied, 50);
    const std::string Recording = Drive->RecordingBaseName();
    Drive->CloseActiveSession();  // while the media thread reports
    const auto Records = nlohmann::json::parse(test::ReadFileBytes(Recording + ".json"), nullptr, false);
    ASSERT_TRUE(Records.is_array()) << Recording;
    EXPECT_GT(Records.size(), 50u);
  }
  EXPECT_GT(NewFrames, 0);
  EXPECT_GT(StateChanges, 0);
}

}  // namespace

TEST_F(SignedInDriveTest, ACarWhosePictureNeverComesIsHeldASecondAfterItsChannelOpened) {
  const auto Drive = std::make_shared<TDriveSession>(
      *Manager, TDriveSession::THost{[] {}, [] {}, [] {}, [] { return std::make_unique<TFakeCarSession>(false); },
                                     Dir.File("rec") + "/"});
  ASSERT_TRUE(Drive->StartNewSession("molvik", "molvik_i8_01", "test"));
  ASSERT_TRUE(test::PumpUntil([&] { return Drive->HasRtcSession() && Drive->SinceTelemetry(); }, 10s));
  // The car answers, its channel is open, and no picture comes.
  const auto Opened = std::chrono::steady_clock::now();
  Drive->Watch(Opened);
  EXPECT_FALSE(Drive->VideoStalled()) << "the picture has a second to come";
  ASSERT_TRUE(test::PumpUntil(
      [&] {
        Drive->Watch(std::chrono::steady_clock::now());
        return Drive->VideoStalled();
      },
      5s))
      << "a car that never showed a picture is held";
  EXPECT_GE(std::chrono::steady_clock::now() - Opened, 900ms);
  EXPECT_NE(Drive->Condition().find("video stalled"), std::string::npos) << Drive->Condition();
  EXPECT_EQ(Drive->EndReason(), "") << "its texts keep it in the drive";
  Drive->CloseActiveSession();
}
