// Whole drives in one process: the agent's window against the track simulator with cars that
// really drive (WebRTC, live video, telemetry), for both offer roles.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "H264Pictures.h"
#include "TrackTest.h"
#include "dataset/DatasetExport.h"
#include "sim/PictureCode.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* Car = TrackCar;

class DriveTest : public TrackTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    TrackTest::SetUp();
    if (IsSkipped()) return;
    sim::TTrackSimulatorOptions Track = LiveTrack();
    // A car is free again two keep-alive periods after its driver left.
    Track.Queue = {.KeepAliveSeconds = 1, .AssignDelay = 200ms, .CreateOffer = GetParam()};
    Track.Car.Height = 180;
    StartLiveTrack(std::move(Track));
    TAgentOptions Options = WindowOptions(false);
    Options.StatsJsonFile = Dir.File("figures.jsonl");
    OpenWindow(std::move(Options));
  }
  void SignIn(const char* APassword = sim::DemoPassword) {
    Form->SignalingManager().SignInWithEmailAndPassword(sim::DemoEmail, APassword);
  }
  // The numbers the car draws into its picture, read back from the window's pixels.
  std::optional<sim::TPictureCode> CodeInTheWindow() {
    const auto Pixels = Form->ReadPixels();
    const int Width = Form->ClientWidth(), Height = Form->ClientHeight();
    TVideoFit Fit;
    // Where the window draws the picture: at the picture's own proportions (the car's 16:9, not
    // the frame texture's 2:1), letterboxed below the strip.
    const TPictureSize Size = Form->LastShownFrame().Picture;
    if (!FitVideo(static_cast<float>(Size.Width), static_cast<float>(Size.Height), Width, Height,
                  TfrmKvaAgent3::StripHeight, Fit)) {
      return std::nullopt;
    }
    const TRectF& Picture = Fit.Destination;
    return sim::ReadPictureCode(Pixels.data(), Width * 4, Picture.Left, Picture.Top, Picture.Width(), Picture.Height());
  }
};

TEST_P(DriveTest, SignInDriveCloseDriveAgainSignOut) {
  SignIn();
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  Form->EditTrack->SetText("molvik");
  Form->EditCar->SetText(Car);
  Keys.Set(TKey::Up, true);  // full throttle

  // The first drive: the car's picture in the window, commands at the car, its telemetry shown.
  TLogCapture Log;
  const size_t LoggedBefore = Log.Text().size();  // what earlier tests of the program left pending
  const auto DriveStarted = std::chrono::steady_clock::now();
  Form->ButtonNewSessionClick(nullptr);
  EXPECT_EQ(Form->ButtonNewSession->Text(), "Close Session");
  ASSERT_TRUE(PumpUntil([&] { return Form->Drive().FrameCounter() > 45; })) << Form->Label1->Text();
  std::optional<sim::TPictureCode> Code;
  ASSERT_TRUE(PumpUntil([&] {
    Code = CodeInTheWindow();
    return Code && Code->Frame > 0 && Code->Packet > 0;
  })) << "the car's picture in the window, showing a command applied";
  EXPECT_EQ(Form->LastShownFrame().Picture, (TPictureSize{320, 180})) << "shown at the car's own proportions";
  // What the measurements rest on: the car knows when it captured and encoded that picture,
  // and how its connection came up.
  const auto Times = TheCar()->FrameTimes(Code->Frame);
  ASSERT_TRUE(Times);
  EXPECT_GE(Times->Encoded, Times->Captured);
  const sim::TCarSessionTimes Session = TheCar()->SessionTimes();
  EXPECT_LE(Session.Started, Session.Negotiated);
  EXPECT_LT(Session.Started, Session.Connection.IceConnected);
  EXPECT_LE(Session.Connection.IceConnected, Session.Connection.Connected);
  EXPECT_LT(Session.Connection.Connected, Times->Captured);
  ASSERT_TRUE(PumpUntil([&] { return TheCar()->State().CommandsApplied > 20; }));
  ASSERT_TRUE(PumpUntil([&] {
    const std::string Status = Form->Label1->Text();
    return Status.find("Telmetry: {") != std::string::npos && Status.find("\"speed\":") != std::string::npos;
  }))
      << Form->Label1->Text();
  EXPECT_NE(Form->Label1->Text().find("CONNECTED; RemoteSession; GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED"),
            std::string::npos)
      << Form->Label1->Text();
  EXPECT_EQ(TheCar()->State().Controls.Throttle, 1) << "the Up key drives without a wheel too";
  // The drive's figures, a JSON line a second.
  ASSERT_TRUE(PumpUntil([&] { return Form->Figures().Figures().Link.PacketsReceived > 0; }));
  const std::string Figures = ReadFileBytes(Dir.File("figures.jsonl"));
  const nlohmann::json LastFigures = nlohmann::json::parse(Figures.substr(Figures.rfind('\n', Figures.size() - 2) + 1));
  EXPECT_GT(LastFigures["video"]["fpsShown"].get<double>(), 0) << Figures;
  EXPECT_GT(LastFigures["link"]["packetsReceived"].get<int64_t>(), 0);
  const std::string Recording = Form->Drive().RecordingBaseName();
  Form->ButtonNewSessionClick(nullptr);  // Close Session
  EXPECT_EQ(Form->ButtonNewSession->Text(), "New Session");
  // The log: each description once (ours as sent, the car's as it came), the car's telemetry
  // a line a second at most.
  const std::string LogText = Log.Text().substr(LoggedBefore);
  EXPECT_EQ(Count(LogText, "v=0"), 2u) << LogText;
  const auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - DriveStarted).count();
  EXPECT_LE(Count(LogText, "DoOnDataFromDataChannel"), static_cast<size_t>(Seconds) + 1);
  const std::vector<std::string> FirstCommands = TheCar()->Commands();

  // The recording: one array, "p" never decreasing: first "S" (the drive's track and car), then
  // "F", "D" and "T" records; the "D" payloads those the car received, the "T" the car's reports,
  // and the video decoding to as many pictures as "F" records.
  const nlohmann::ordered_json Records = nlohmann::ordered_json::parse(ReadFileBytes(Recording + ".json"));
  ASSERT_FALSE(Records.empty());
  EXPECT_EQ(Records[0]["t"], "S");
  EXPECT_EQ(Records[0]["j"]["track"], "molvik");
  EXPECT_EQ(Records[0]["j"]["car"], Car);
  std::vector<std::string> Sent;
  int Frames = 0, Reports = 0;
  int64_t Previous = 0;
  for (const auto& Record : Records) {
    EXPECT_GE(Record["p"].get<int64_t>(), Previous);
    Previous = Record["p"];
    if (Record["t"] == "F") {
      EXPECT_EQ(Record["j"]["f"], ++Frames);
    } else if (Record["t"] == "D") {
      Sent.push_back(Record["j"].dump());
    } else if (Record["t"] == "T") {
      EXPECT_TRUE(Record["j"].contains("speed")) << Record.dump();
      ++Reports;
    }
  }
  EXPECT_GT(Reports, 0) << "the car reports several times a second";
  ASSERT_FALSE(Sent.empty());
  ASSERT_LE(FirstCommands.size(), Sent.size());
  for (size_t I = 0; I < FirstCommands.size(); ++I) EXPECT_EQ(Sent[I], FirstCommands[I]) << I;
  EXPECT_EQ(PicturesIn(ReadFileBytes(Recording + ".h264")), Frames);

  // The drive exported as a dataset: a row for every frame, nothing missing.
  const dataset::TExportReport Exported =
      dataset::ExportDataset({Recording}, {.Output = Dir.File("dataset"), .AgentVersion = "test"});
  EXPECT_EQ(Exported.Frames, static_cast<size_t>(Frames));
  EXPECT_TRUE(Exported.Warnings.empty()) << Exported.Warnings.front();
  EXPECT_EQ(Exported.FrameSize, (dataset::TFrameSize{320, 180}));

  // A second drive in the same run goes on counting the packets.
  const int64_t LastPacket = nlohmann::json::parse(FirstCommands.back())["p"];
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    const auto Commands = TheCar()->Commands();
    return Commands.size() > 5 && Commands.front() != FirstCommands.front();
  })) << "the car's second drive";
  EXPECT_GT(nlohmann::json::parse(TheCar()->Commands().front())["p"].get<int64_t>(), LastPacket);

  // Signing out ends the drive; a wrong password then leaves the agent signed out.
  Form->ButtonSigninClick(nullptr);
  EXPECT_FALSE(Form->Drive().HasSession());
  SignIn("wrong password");
  ASSERT_TRUE(PumpUntil([&] { return Form->SignalingManager().ConnectionState() == TKvaConnectionState::DISCONNECTED; }));
  Form->ButtonNewSessionClick(nullptr);
  EXPECT_FALSE(Form->Drive().HasSession()) << "not signed in: no session";
}

TEST_P(DriveTest, ClosingTheWindowInTheMiddleOfADrive) {
  SignIn();
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  Form->EditTrack->SetText("molvik");
  Form->EditCar->SetText(Car);
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->Drive().FrameCounter() > 5 && TheCar()->State().CommandsApplied > 5; }));
  const auto Closing = std::chrono::steady_clock::now();
  Form.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Closing, 5s * SanitizerSlowdown);
}


// What the driver reads during a drive and after it: the line in plain words, who drives on the
// picture, and nothing that looks live once the drive has ended.
TEST_P(DriveTest, TheDriversViewFollowsTheDriveAndEndsWithIt) {
  EXPECT_EQ(Form->LabelStatus->Text(), "signed out");
  SignIn();
  ASSERT_TRUE(PumpUntil([&] { return Form->ButtonNewSession->Enabled(); }));
  ASSERT_TRUE(PumpUntil([&] { return Form->LabelStatus->Text() == "ready"; })) << Form->LabelStatus->Text();
  Form->EditTrack->SetText("molvik");
  Form->EditCar->SetText(Car);
  Form->ButtonNewSessionClick(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return Form->LabelStatus->Text().starts_with("driving " + std::string(Car) + ", speed "); }))
      << Form->LabelStatus->Text();
  EXPECT_EQ(Form->FiguresOverlay().Driver(), "driver drives");
  ASSERT_TRUE(PumpUntil([&] { return Form->Figures().Figures().FramesShownPerSecond > 0; }));

  Form->ButtonNewSessionClick(nullptr);  // Close Session
  EXPECT_TRUE(PumpUntil([&] { return Form->LabelStatus->Text() == "session ended"; }, 5s)) << Form->LabelStatus->Text();
  EXPECT_EQ(Form->FiguresOverlay().Driver(), "");
  EXPECT_EQ(Form->Figures().Figures().FramesShownPerSecond, 0);
  EXPECT_EQ(Form->Figures().Figures().Link.PacketsReceived, 0);
  EXPECT_TRUE(Form->ButtonNewSession->Enabled());

  // Signed out: the title without the e-mail, no session to start.
  Form->ButtonSigninClick(nullptr);
  EXPECT_EQ(Form->LabelStatus->Text(), "signed out");
  EXPECT_FALSE(Form->ButtonNewSession->Enabled());
  EXPECT_EQ(Form->Caption().find('@'), std::string::npos) << Form->Caption();
}
INSTANTIATE_TEST_SUITE_P(OfferRoles, DriveTest, ::testing::Values(true, false),
                         [](const auto& AInfo) { return AInfo.param ? "AgentOffers" : "CarOffers"; });

}  // namespace
