// The texts of the main window: the status text (three lines, and a fourth for a condition:
// the details, as the log knows them), the driver's line in plain words, and the caption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Shared/libKVASignalingClient3.h"
#include "agent/CarHold.h"

namespace kva {

// "<connection state>; [<session state>; ][<WebRTC states>]" CR LF "Cmd: <last command>" CR LF
// "Telmetry: <text from the car>", and CR LF and the condition when there is one (reconnecting,
// video stalled, why a session closed). The session and WebRTC parts are left out while those
// sessions do not exist.
std::string BuildStatusText(TKvaConnectionState AConnectionState,
                            std::optional<TKvaSignalingSessionState> ASessionState,
                            std::optional<std::string_view> ARtcStates, std::string_view ALastCommand,
                            std::string_view ADataChannelString, std::string_view ACondition = {});

// What a driver needs to know of the agent's state, for one line of plain words.
struct TDriverView {
  TKvaConnectionState Connection = TKvaConnectionState::DISCONNECTED;
  bool SignedIn = false;    // a sign-in is held, also while the service cannot be reached
  std::string SignInError;  // why the last sign-in or refresh failed
  std::optional<TKvaSignalingSessionState> Session;  // of the drive under way
  std::string Car;
  bool Picture = false;     // the car's picture came in this drive
  bool AiDrives = false;
  TCarHoldRule::TDecision Hold;  // the command loop's: who drives, and why the car is held
  bool VideoStalled = false;
  bool Reconnecting = false;
  bool SessionEnded = false;  // a drive ran and has ended
  std::string EndReason;      // why it ended by itself; empty when the driver closed it
  std::optional<double> Speed;  // the car's last reported speed
};

// "signed out", "signing in", "ready", "queued for <car>", "connecting to <car>", "driving
// <car>", "AI driving <car>", "car held: <why>", "session ended[: <why>]", "offline: <why>",
// with the car's speed while it drives and what else the driver must know.
std::string DriverStatusLine(const TDriverView& AView);

// "Kelvara Agent <version>[ - <e-mail>]".
std::string BuildCaption(std::string_view AVersion, std::string_view AUserEmail);

}  // namespace kva
