/*
 * Table-driven checks of the agent's texts and geometry. They cover command-line parsing (the
 * debug console switch and the password sources), the status text, the driver's line and the
 * window caption. They also check fitting a video texture into the area below a strip, and
 * splitting that quad around a rectangle. Each test walks its cases and names the failing one in
 * the message.
 */
#include <gtest/gtest.h>

#include "agent/CommandLine.h"
#include "agent/DriveSession.h"
#include "agent/StatusText.h"
#include "agent/VideoFit.h"

#include <sstream>

#include "TestUtil.h"

using namespace kva;

TEST(CommandLineTest, DebugSwitchAnywhereKeepsTheConsole) {
  struct TCase {
    std::vector<const char*> Arguments;
    bool Hide;
  };
  // Only an exact "-d" or "-D" after the program's name keeps the console; variants such as "-dd",
  // "--d" or "/d" do not.
  const TCase Cases[] = {
      {{"KVAAgent"}, true},
      {{"KVAAgent", "-d"}, false},
      {{"KVAAgent", "-D"}, false},
      {{"KVAAgent", "x", "y", "-d"}, false},
      {{"KVAAgent", "-dd"}, true},
      {{"KVAAgent", "d"}, true},
      {{"KVAAgent", "--d"}, true},
      {{"KVAAgent", "/d"}, true},
      {{"-d"}, true},  // the program's own name is not an argument
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(ShouldHideDebugConsole(static_cast<int>(Case.Arguments.size()), Case.Arguments.data()), Case.Hide)
        << Case.Arguments.back();
  }
}

TEST(CommandLineTest, ThePasswordFromAFileOrStandardInput) {
  test::TTempDir Dir;
  // The file holds a CRLF-ended first line and a second line; only the first line, without its
  // "\r", is the expected password.
  test::WriteFileBytes(Dir.File("password"), "from the file\r\nsecond line\n");
  const std::string File = Dir.File("password"), Missing = Dir.File("missing");
  struct TCase {
    std::vector<const char*> Arguments;
    // The marker "!" selects the cases that must raise std::invalid_argument: a missing file, or
    // --password-file with no file name after it.
    std::string Password;  // "!": raises
  };
  const TCase Cases[] = {
      {{"KVAAgent", "--password", "on the line"}, "on the line"},
      {{"KVAAgent", "--password-file", File.c_str()}, "from the file"},
      {{"KVAAgent", "--password-stdin"}, "from standard input"},
      {{"KVAAgent", "--password-file", Missing.c_str()}, "!"},
      {{"KVAAgent", "--password-file"}, "!"},
  };
  for (const TCase& Case : Cases) {
    // A fresh stream for every case; only --password-stdin reads it, and it expects just the first
    // line.
    std::istringstream Stdin("from standard input\nmore");
    if (Case.Password == "!") {
      EXPECT_THROW(ParseProgramOptions(static_cast<int>(Case.Arguments.size()), Case.Arguments.data(), Stdin),
                   std::invalid_argument)
          << Case.Arguments.back();
      continue;
    }
    EXPECT_EQ(ParseProgramOptions(static_cast<int>(Case.Arguments.size()), Case.Arguments.data(), Stdin).Password,
              Case.Password);
  }
}

TEST(StatusTextTest, ThreeLinesForTheStatesThatExist) {
  // Three lines joined by CRLF. The first is the connection state, then "; ", then the session
  // state and "; " when one is given, then the peer state text. The other two lines are the
  // command and the telemetry. "Telmetry" is expected spelled as it stands.
  EXPECT_EQ(BuildStatusText(TKvaConnectionState::DISCONNECTED, std::nullopt, std::nullopt, "", ""),
            "DISCONNECTED; \r\nCmd: \r\nTelmetry: ");
  EXPECT_EQ(BuildStatusText(TKvaConnectionState::CONNECTED, TKvaSignalingSessionState::Queued, std::nullopt, "", ""),
            "CONNECTED; Queued; \r\nCmd: \r\nTelmetry: ");
  EXPECT_EQ(BuildStatusText(TKvaConnectionState::CONNECTED, TKvaSignalingSessionState::RemoteSession,
                            "GST_WEBRTC_PEER_CONNECTION_STATE_NEW", R"({"p":1})", R"({"v":2})"),
            "CONNECTED; RemoteSession; GST_WEBRTC_PEER_CONNECTION_STATE_NEW\r\nCmd: {\"p\":1}\r\nTelmetry: {\"v\":2}");
  EXPECT_EQ(BuildStatusText(TKvaConnectionState::DISCONNECTING, std::nullopt, "Not initialized", "", ""),
            "DISCONNECTING; Not initialized\r\nCmd: \r\nTelmetry: ");
}

TEST(StatusTextTest, TheDriversLineSaysEachStateInPlainWords) {
  using TState = TKvaConnectionState;
  using TSession = TKvaSignalingSessionState;
  // View builds a connected, signed-in view of car molvik_i8_01, then applies the case's change.
  // Driving adds a remote session with a picture on top of that.
  const auto View = [](auto AChange) {
    TDriverView View;
    View.Connection = TState::CONNECTED;
    View.SignedIn = true;
    View.Car = "molvik_i8_01";
    AChange(View);
    return View;
  };
  const auto Driving = [&](auto AChange) {
    return View([&](TDriverView& V) {
      V.Session = TSession::RemoteSession;
      V.Picture = true;
      AChange(V);
    });
  };
  struct TCase {
    TDriverView View;
    const char* Line;
  };
  // The expected lines fix the precedence. A car hold wins over AI driving. DISCONNECTING reads as
  // signed out. A disconnect while still signed in, with an error, reads as offline. A speed of
  // 4.25 is shown with one decimal as 4.2.
  const TCase Cases[] = {
      {TDriverView{}, "signed out"},
      {View([](TDriverView& V) { V.Connection = TState::CONNECTING; }), "signing in"},
      {View([](TDriverView& V) {
         V.SignedIn = false;
         V.Connection = TState::DISCONNECTED;
         V.SignInError = "INVALID_PASSWORD";
       }),
       "signed out: sign-in failed: INVALID_PASSWORD"},
      {View([](TDriverView& V) { V.Connection = TState::DISCONNECTING; }), "signed out"},
      {View([](TDriverView& V) {
         V.Connection = TState::DISCONNECTED;
         V.SignInError = "connection refused";
       }),
       "offline: connection refused"},
      {View([](TDriverView&) {}), "ready"},
      {View([](TDriverView& V) { V.Session = TSession::Queued; }), "queued for molvik_i8_01"},
      {View([](TDriverView& V) { V.Session = TSession::RemoteSession; }), "connecting to molvik_i8_01"},
      {Driving([](TDriverView&) {}), "driving molvik_i8_01"},
      {Driving([](TDriverView& V) { V.Speed = 4.25; }), "driving molvik_i8_01, speed 4.2"},
      {Driving([](TDriverView& V) { V.AiDrives = true; }), "AI driving molvik_i8_01"},
      {Driving([](TDriverView& V) {
         V.AiDrives = true;
         V.Hold.DriverOverride = true;
       }),
       "AI driving molvik_i8_01 (the driver's brake overrides the AI)"},
      {Driving([](TDriverView& V) {
         V.AiDrives = true;
         V.Hold.Hold = TCarHold::AiSilent;
       }),
       "car held: the AI program is silent"},
      {Driving([](TDriverView& V) {
         V.VideoStalled = true;
         V.Hold.Hold = TCarHold::VideoStalled;
       }),
       "car held: no picture"},
      {Driving([](TDriverView& V) { V.Reconnecting = true; }), "driving molvik_i8_01 - reconnecting to the service"},
      {View([](TDriverView& V) { V.SessionEnded = true; }), "session ended"},
      {View([](TDriverView& V) {
         V.SessionEnded = true;
         V.EndReason = "the car left";
       }),
       "session ended: the car left"},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(DriverStatusLine(Case.View), Case.Line);
}

TEST(StatusTextTest, CaptionWithVersionAndEmail) {
  // The version follows a space even when empty; the email is added after " - " only when it is
  // given.
  EXPECT_EQ(BuildCaption("v3.0.12.0", ""), "Kelvara Agent v3.0.12.0");
  EXPECT_EQ(BuildCaption("v3.0.12.0", "driver@example.com"), "Kelvara Agent v3.0.12.0 - driver@example.com");
  EXPECT_EQ(BuildCaption("", ""), "Kelvara Agent ");
}

TEST(VideoFitTest, FillsTheWidthAndKeepsTheProportions) {
  struct TCase {
    const char* Name;
    float TextureWidth, TextureHeight, ContextWidth, ContextHeight;
    TRectF Source, Destination;
  };
  // Worked numbers for "wider": the area below the 118 strip is 591 x 362, and a 2:1 picture at
  // width 591 is 295.5 high. That leaves (362 - 295.5) / 2 = 33.25 above it, so the top is 151.25
  // and the bottom 446.75. For "taller", 4:3 at width 800 is 600 high, and only 300 fit, so the
  // source keeps the middle half, 0.25 to 0.75.
  const TCase Cases[] = {
      // 2:1 picture, area 591 x 362 below the strip: full width, centred, bands above and below.
      {"wider", 1280, 640, 591, 480, {0, 0, 1, 1}, {0, 151.25f, 591, 446.75f}},
      // 4:3 picture in a wide area 800 x 300: full width, the middle band of the picture.
      {"taller", 640, 480, 800, 418, {0, 0.25f, 1, 0.75f}, {0, 118, 800, 418}},
      // Same proportions: the whole picture over the whole area.
      {"equal", 1000, 500, 1000, 618, {0, 0, 1, 1}, {0, 118, 1000, 618}},
  };
  for (const TCase& Case : Cases) {
    TVideoFit Fit;
    // 118 is the height of the strip above the video area, as the expected tops show.
    ASSERT_TRUE(FitVideo(Case.TextureWidth, Case.TextureHeight, Case.ContextWidth, Case.ContextHeight, 118, Fit));
    const auto Near = [&](const TRectF& A, const TRectF& B) {
      EXPECT_NEAR(A.Left, B.Left, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Top, B.Top, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Right, B.Right, 1e-4) << Case.Name;
      EXPECT_NEAR(A.Bottom, B.Bottom, 1e-4) << Case.Name;
    };
    Near(Fit.Source, Case.Source);
    Near(Fit.Destination, Case.Destination);
  }
}

TEST(VideoFitTest, NothingToDrawIntoOrNoPicture) {
  TVideoFit Fit;
  // A 118-high context leaves no height below the 118 strip.
  EXPECT_FALSE(FitVideo(1280, 640, 591, 118, 118, Fit)) << "no room below the strip";
  EXPECT_FALSE(FitVideo(1280, 640, 0, 480, 118, Fit)) << "no width";
  EXPECT_FALSE(FitVideo(0, 0, 591, 480, 118, Fit)) << "no picture";
}

TEST(VideoFitTest, TheVideoSplitAroundAnAreaCoversItOnceWithItsOwnTextureCoordinates) {
  // A 2:1 picture drawn over 0..600 x 150..450, half of its texture (0.5 .. 1 across).
  const TVideoFit Fit{{0.5f, 0, 1, 1}, {0, 150, 600, 450}};
  struct TCase {
    const char* Name;
    TRectF Area;
    TRectF Inside;
    size_t Parts;
  };
  // The first part is the area's overlap with the quad, and the rest cover what lies around it. An
  // area inside the quad gives five parts, one over a corner gives four, and one covering
  // everything gives just the overlap. An area beside the quad gives an empty overlap plus one
  // more part.
  const TCase Cases[] = {
      {"over the top left corner", {6, 124, 246, 300}, {6, 150, 246, 300}, 4},
      {"inside", {100, 200, 200, 300}, {100, 200, 200, 300}, 5},
      {"over all of it", {-10, 0, 900, 900}, {0, 150, 600, 450}, 1},
      {"beside it", {700, 0, 800, 100}, {}, 2},
  };
  for (const TCase& Case : Cases) {
    const std::vector<TVideoFit> Parts = SplitVideoAround(Fit, Case.Area);
    ASSERT_EQ(Parts.size(), Case.Parts) << Case.Name;
    EXPECT_EQ(Parts[0].Destination, Case.Inside) << Case.Name;
    double Covered = 0;
    for (const TVideoFit& Part : Parts) {
      Covered += static_cast<double>(Part.Destination.Width()) * Part.Destination.Height();
      // Each part's texture coordinates are those its pixels have in the whole quad.
      if (Part.Destination.Width() <= 0) continue;
      // The expected texture x follows from the destination x: a part starting at x = 300 must
      // start at 0.5 + 300 / 600 * 0.5 = 0.75.
      EXPECT_NEAR(Part.Source.Left, 0.5 + Part.Destination.Left / 600 * 0.5, 1e-5) << Case.Name;
      EXPECT_NEAR(Part.Source.Bottom, (Part.Destination.Bottom - 150) / 300, 1e-5) << Case.Name;
    }
    // The parts' areas must add up to the quad's 600 * 300 = 180000.
    EXPECT_NEAR(Covered, 600.0 * 300, 1e-3) << Case.Name << ": every pixel once";
  }
}
