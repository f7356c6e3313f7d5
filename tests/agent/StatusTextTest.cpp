/*
 * Checks three text builders for the agent's status display against exact strings. BuildStatusText
 * puts a connection state, an optional signaling-session state and an optional third text on one
 * line. It then puts the command JSON and the telemetry JSON each on its own line after CR LF.
 * DriverStatusLine turns a TDriverView into one plain sentence, and BuildCaption adds a version
 * and an optional address to a fixed title.
 */
#include "agent/StatusText.h"

#include <gtest/gtest.h>

using namespace kva;

TEST(StatusTextTest, ThreeLinesForTheStatesThatExist) {
  // Each state written is followed by "; ", and an absent session adds nothing. The third text
  // ends the first line as it stands, so with it absent the line ends in "; ".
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
  // Every case except the default-constructed view starts from a connected, signed-in view with a
  // car name. Each case changes only what it tests, so each expected line follows from that one
  // change.
  const auto View = [](auto AChange) {
    TDriverView View;
    View.Connection = TState::CONNECTED;
    View.SignedIn = true;
    View.Car = "molvik_i8_01";
    AChange(View);
    return View;
  };
  // Adds a remote session with a picture, the state in which the car is driven, before the case's
  // own change.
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
  // Speed is shown with one decimal: 4.25 appears as 4.2.
  const TCase Cases[] = {
      {TDriverView{}, "signed out"},
      {View([](TDriverView& V) { V.Connection = TState::CONNECTING; }), "signing in"},
      {View([](TDriverView& V) {
         // With SignedIn false the error reads as a failed sign-in. The next case keeps SignedIn
         // true with the same disconnected state, and that reads as offline instead.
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
         // A hold outranks AI driving: with Hold set, the line names the hold and drops the car.
         // DriverOverride alone only adds a note to the AI line.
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
  // An empty address adds no separator, but an empty version still leaves the space after the
  // title.
  EXPECT_EQ(BuildCaption("v3.0.12.0", ""), "Kelvara Agent v3.0.12.0");
  EXPECT_EQ(BuildCaption("v3.0.12.0", "driver@example.com"), "Kelvara Agent v3.0.12.0 - driver@example.com");
  EXPECT_EQ(BuildCaption("", ""), "Kelvara Agent ");
}
