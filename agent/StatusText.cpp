/*
 * Pure functions that build the window's texts from the values passed in; nothing is kept between
 * calls. DriverStatusLine picks the first case that matches, in a fixed order, for a drive under
 * way and then for the sign-in.
 */
#include "StatusText.h"

#include <cstdio>

namespace kva {

std::string BuildStatusText(TKvaConnectionState AConnectionState,
                            std::optional<TKvaSignalingSessionState> ASessionState,
                            std::optional<std::string_view> ARtcStates, std::string_view ALastCommand,
                            std::string_view ADataChannelString, std::string_view ACondition) {
  std::string Sessions(ARtcStates.value_or(""));
  // The session state goes before the WebRTC states; with neither, Sessions is empty.
  if (ASessionState) Sessions = std::string(ToString(*ASessionState)) + "; " + Sessions;
  std::string Text(ToString(AConnectionState));
  Text += "; " + Sessions;
  Text += "\r\nCmd: ";
  Text += ALastCommand;
  Text += "\r\nTelmetry: ";
  Text += ADataChannelString;
  if (!ACondition.empty()) {
    Text += "\r\n";
    Text += ACondition;
  }
  return Text;
}

std::string DriverStatusLine(const TDriverView& AView) {
  using TSession = TKvaSignalingSessionState;
  // A drive is under way when a session exists that is neither Closed nor Uninitialized.
  const bool Driving = AView.Session && *AView.Session != TSession::Closed && *AView.Session != TSession::Uninitialized;
  std::string Line;
  if (Driving) {
    // Checked in order: queued, no picture yet, video stalled, AI silent; only the last case shows
    // the car's speed.
    if (*AView.Session == TSession::Queued) {
      Line = "queued for " + AView.Car;
    } else if (!AView.Picture) {
      Line = "connecting to " + AView.Car;
    } else if (AView.VideoStalled) {
      Line = "car held: no picture";
    } else if (AView.Hold.Hold == TCarHold::AiSilent) {
      Line = "car held: the AI program is silent";
    } else {
      Line = (AView.AiDrives ? "AI driving " : "driving ") + AView.Car;
      if (AView.Hold.DriverOverride) Line += " (the driver's brake overrides the AI)";
      if (AView.Speed) {
        char Speed[32];
        // One decimal, e.g. 12.345 gives ", speed 12.3".
        std::snprintf(Speed, sizeof Speed, ", speed %.1f", *AView.Speed);
        Line += Speed;
      }
    }
    // The reconnecting note is added to whichever drive line was chosen.
    if (AView.Reconnecting) Line += " - reconnecting to the service";
    return Line;
  }
  // CONNECTING wins over a sign-in error, which shows only once the attempt is over.
  if (AView.Connection == TKvaConnectionState::CONNECTING) return "signing in";
  if (!AView.SignedIn || AView.Connection == TKvaConnectionState::DISCONNECTING) {
    return AView.SignInError.empty() ? "signed out" : "signed out: sign-in failed: " + AView.SignInError;
  }
  if (AView.Connection != TKvaConnectionState::CONNECTED) {
    return AView.SignInError.empty() ? "offline" : "offline: " + AView.SignInError;
  }
  // Reached only when connected and no drive is under way.
  if (AView.SessionEnded) return AView.EndReason.empty() ? "session ended" : "session ended: " + AView.EndReason;
  return "ready";
}

std::string BuildCaption(std::string_view AVersion, std::string_view AUserEmail) {
  std::string Caption = "Kelvara Agent ";
  Caption += AVersion;
  if (!AUserEmail.empty()) {
    Caption += " - ";
    Caption += AUserEmail;
  }
  return Caption;
}

}  // namespace kva
