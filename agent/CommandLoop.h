// The driving command loop: once per redraw it reads the pads and the wheel or gamepad, keeps
// the gear, builds the numbered command packet {"p","c","g","s","t","b"} and, while a WebRTC
// session exists, sends it (or the AI program's command) when it differs from the last one
// sent. The window owns it, shows its indicators, and records what it sends.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "input/XInputPads.h"
#include "input/ginput.h"
#include "platform/Event.h"

namespace kva {

// A number as the packet writes it: general form, at most 15 significant digits, a point
// whatever the locale, whole values without one (0, 1, -1, 2).
std::string FormatCommandNumber(double AValue);

// The compact packet text.
std::string BuildCommandPacket(int32_t APacketNo, int64_t ATimeMs, int32_t AGear, double ASteering, double AThrottle,
                               double ABraking);

class TDrivingCommandLoop {
public:
  // Sends a command to the car; true when the car's channel took it.
  using TSend = std::function<bool(const std::string& ACommand)>;
  // Takes the newest AI command from the bridge into the string, when one came.
  using TBridgeDrain = std::function<void(std::string& AAiDriveCommand)>;
  using TCommandSentEvent = TEvent<void(TDrivingCommandLoop* Sender, const std::string& ACommand)>;

  // Pads and reader must outlive the loop; the owner binds the reader's gear events to
  // DoOnGearUp and DoOnGearDown.
  TDrivingCommandLoop(TXInputPads& APads, TGameController& AGameController);

  // One pass. ASend is empty outside a WebRTC session; with AAiDrives the AI's command is sent
  // instead of the driver's.
  void ProcessInput(const TSend& ASend, bool AAiDrives);

  void DoOnGearUp(TGameController* Sender);
  void DoOnGearDown(TGameController* Sender);

  void SetBridgeDrain(TBridgeDrain ADrain) { FBridgeDrain = std::move(ADrain); }
  // Raised for every command sent (the window records it).
  void SetOnCommandSent(TCommandSentEvent AHandler) { FOnCommandSent = std::move(AHandler); }

  // What the last pass read, for the strip.
  float Steering() const { return FSteering; }
  float Throttle() const { return FThrottle; }
  float Braking() const { return FBraking; }
  int32_t Gear() const { return FGear; }
  // "R", "N" or "D".
  const char* GearLetter() const { return FGear < 0 ? "R" : FGear > 0 ? "D" : "N"; }
  int32_t ControlPacketNo() const { return FControlPacketNo; }
  const std::string& ExpertDriveCommand() const { return FExpertDriveCommand; }
  const std::string& AiDriveCommand() const { return FAiDriveCommand; }
  const std::string& LastCommand() const { return FLastCommand; }

private:
  TXInputPads& FPads;
  TGameController& FGameController;
  TBridgeDrain FBridgeDrain;
  TCommandSentEvent FOnCommandSent;

  int32_t FGear = 0;
  TXInputState FPrevInputState[TXInputPads::SlotCount];
  int32_t FControlPacketNo = 0;
  std::string FExpertDriveCommand, FAiDriveCommand, FLastCommand;
  float FSteering = 0, FThrottle = 0, FBraking = 0;
};

}  // namespace kva
