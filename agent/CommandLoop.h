// The driving command loop: once a pass (at least every 28 ms) it reads the pads and the wheel
// or gamepad, keeps the gear, builds the numbered command packet {"p","c","g","s","t","b"} and,
// while a WebRTC session exists, sends the packet of whoever drives (the driver, the AI
// program, or the agent holding the car: see CarHold.h) when it differs from the last one sent.
// Every value sent lies within the packet's ranges, whatever the source. The window owns it,
// shows what it sent, and has the drive record each command it sends.
//
// Threads: UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/CarHold.h"
#include "input/XInputPads.h"
#include "input/ginput.h"
#include "platform/Event.h"

namespace kva {

// A number as the packet writes it: general form, at most 15 significant digits, a point
// whatever the locale, whole values without one (0, 1, -1, 2).
std::string FormatCommandNumber(double AValue);

// The compact packet text.
std::string BuildCommandPacket(int64_t APacketNo, int64_t ATimeMs, int32_t AGear, double ASteering, double AThrottle,
                               double ABraking);

// One driving command, its numbers within the packet's ranges once Clamped.
struct TDriveCommand {
  int64_t Packet = 0, Time = 0;
  int32_t Gear = 0;
  double Steering = 0, Throttle = 0, Braking = 0;

  // Steering in -1..1, throttle and braking in 0..1, gear in -1..1 (what is not a number: 0).
  TDriveCommand Clamped() const;
  std::string Text() const { return BuildCommandPacket(Packet, Time, Gear, Steering, Throttle, Braking); }
};

// An AI program's text as the command to send, or none with the reason in AWhy: a JSON object
// whose "g" is -1, 0 or 1 and whose "s", "t" and "b" are numbers (clamped into their ranges);
// "p" and "c" are kept when they are integers and are the agent's own (APacketNo, ATimeMs) when
// missing. Members the packet does not have are dropped.
std::optional<TDriveCommand> ReadAiCommand(std::string_view AText, int64_t APacketNo, int64_t ATimeMs,
                                           std::string& AWhy);

struct TDrivingSettings {
  double StickDeadZone = 0.08;                 // of the pads' sticks, a share of the axis
  std::chrono::milliseconds AiSilence{300};    // the AI program's silence before the car is held
};

class TDrivingCommandLoop {
public:
  using TClock = std::chrono::steady_clock;
  // The packet numbers a car sees rise: an AI command keeps its own "p" when it is above the
  // last one sent and at most this (room below 2^31 for the agent's numbers after it);
  // otherwise it goes with the pass's number. The agent's numbers continue above it.
  static constexpr int64_t MaxAiPacketNo = int64_t{1} << 30;
  // Sends a command to the car (AFromAi: the AI program's); true when the car's channel took it.
  using TSend = std::function<bool(const std::string& ACommand, bool AFromAi)>;
  // Takes the newest AI command from the bridge into the string; true when one came.
  using TBridgeDrain = std::function<bool(std::string& AAiDriveCommand)>;
  using TCommandSentEvent = TEvent<void(TDrivingCommandLoop* Sender, const std::string& ACommand)>;

  // Pads and reader must outlive the loop; the owner binds the reader's gear events to
  // DoOnGearUp and DoOnGearDown.
  TDrivingCommandLoop(TXInputPads& APads, TGameController& AGameController, TDrivingSettings ASettings = {});

  // One pass. ASend is empty outside a WebRTC session; with AAiDrives the AI's command is sent
  // instead of the driver's; with AVideoStalled the car is held.
  void ProcessInput(const TSend& ASend, bool AAiDrives, bool AVideoStalled = false);

  void DoOnGearUp(TGameController* Sender);
  void DoOnGearDown(TGameController* Sender);

  void SetBridgeDrain(TBridgeDrain ADrain) { FBridgeDrain = std::move(ADrain); }
  // Raised for every command sent.
  void SetOnCommandSent(TCommandSentEvent AHandler) { FOnCommandSent = std::move(AHandler); }
  // The clock of the passes (tests give their own).
  void SetClock(std::function<TClock::time_point()> AClock) { FClock = std::move(AClock); }

  // What the driver's controls read in the last pass.
  float Steering() const { return static_cast<float>(FExpert.Steering); }
  float Throttle() const { return static_cast<float>(FExpert.Throttle); }
  float Braking() const { return static_cast<float>(FExpert.Braking); }
  int32_t Gear() const { return FGear; }
  // What the last pass sent, or would have sent: the strip shows it. Outside a session, the
  // driver's controls.
  const TDriveCommand& Shown() const { return FShown; }
  // "R", "N" or "D" for a gear.
  static const char* GearLetter(int32_t AGear) { return AGear < 0 ? "R" : AGear > 0 ? "D" : "N"; }
  const char* GearLetter() const { return GearLetter(FGear); }
  int64_t ControlPacketNo() const { return FControlPacketNo; }
  const std::string& ExpertDriveCommand() const { return FExpertDriveCommand; }
  const std::string& LastCommand() const { return FLastCommand; }
  // Why the car is held or who overrides, for the status text; empty when nothing is.
  std::string HoldText() const { return CarHoldText(FDecision); }
  const TCarHoldRule::TDecision& Decision() const { return FDecision; }
  uint64_t RefusedAiCommands() const { return FRefusedAiCommands; }

private:
  void ReadPads();
  // Keeps the AI program's command; false (logged) when it is refused.
  bool TakeAiCommand(const std::string& AText, int64_t ATimeMs);
  // The AI program's command with the number the car gets (see MaxAiPacketNo).
  TDriveCommand AiCommandToSend(TDriveCommand ACommand) const;
  void NoteDecision(const TCarHoldRule::TDecision& ADecision);

  TXInputPads& FPads;
  TGameController& FGameController;
  const TDrivingSettings FSettings;
  TBridgeDrain FBridgeDrain;
  TCommandSentEvent FOnCommandSent;
  std::function<TClock::time_point()> FClock = [] { return TClock::now(); };
  TCarHoldRule FHoldRule;

  int32_t FGear = 0;
  TXInputState FPrevInputState[TXInputPads::SlotCount];
  int64_t FControlPacketNo = 0;  // advanced every pass in a session; at least the last "p" sent
  TDriveCommand FExpert, FShown, FLastSent;
  std::optional<TDriveCommand> FAiCommand;
  bool FAiCommandSent = false;  // FAiCommand went to the car, and no packet after it
  std::string FExpertDriveCommand, FLastCommand;
  bool FInSession = false;
  TCarHoldRule::TDecision FDecision;
  uint64_t FRefusedAiCommands = 0, FRefusedSinceLog = 0;
  std::optional<TClock::time_point> FRefusalLoggedAt;
};

}  // namespace kva
