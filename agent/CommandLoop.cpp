#include "CommandLoop.h"

#include <charconv>

#include "infra/kvaUtils.h"

namespace kva {

std::string FormatCommandNumber(double AValue) {
  if (AValue == 0) return "0";  // also -0
  char Text[32];
  const auto Result = std::to_chars(Text, Text + sizeof Text, AValue, std::chars_format::general, 15);
  return std::string(Text, Result.ptr);
}

std::string BuildCommandPacket(int32_t APacketNo, int64_t ATimeMs, int32_t AGear, double ASteering, double AThrottle,
                               double ABraking) {
  std::string Packet = "{\"p\":";
  Packet += std::to_string(APacketNo);
  Packet += ",\"c\":";
  Packet += std::to_string(ATimeMs);
  Packet += ",\"g\":";
  Packet += std::to_string(AGear);
  Packet += ",\"s\":";
  Packet += FormatCommandNumber(ASteering);
  Packet += ",\"t\":";
  Packet += FormatCommandNumber(AThrottle);
  Packet += ",\"b\":";
  Packet += FormatCommandNumber(ABraking);
  Packet += '}';
  return Packet;
}

TDrivingCommandLoop::TDrivingCommandLoop(TXInputPads& APads, TGameController& AGameController)
    : FPads(APads), FGameController(AGameController) {}

void TDrivingCommandLoop::DoOnGearUp(TGameController*) {
  if (FGear < 1) ++FGear;
}

void TDrivingCommandLoop::DoOnGearDown(TGameController*) {
  if (FGear > -1) --FGear;
}

void TDrivingCommandLoop::ProcessInput(const TSend& ASend, bool AAiDrives) {
  double Steering = 0, Throttle = 0, Braking = 0;

  // The pads: the highest-numbered one that reads sets the values; every pad's shoulder
  // presses step the gear, against the state it last read.
  FPads.Update();
  for (int Slot = 0; Slot < TXInputPads::SlotCount; ++Slot) {
    TXInputState State;
    if (FPads.GetState(Slot, State) != ERROR_SUCCESS) continue;
    const TXInputGamepad& Pad = State.Gamepad;
    // Not clamped: both sticks fully right give 2, which cars receive as such.
    Steering = Pad.sThumbLX / 32767.0 + Pad.sThumbRX / 32767.0;
    Throttle = Pad.bRightTrigger / 255.0;
    Braking = Pad.bLeftTrigger / 255.0;
    const uint16_t Before = FPrevInputState[Slot].Gamepad.wButtons;
    if ((Pad.wButtons & XINPUT_GAMEPAD_LEFT_SHOULDER) && !(Before & XINPUT_GAMEPAD_LEFT_SHOULDER)) DoOnGearDown(nullptr);
    if ((Pad.wButtons & XINPUT_GAMEPAD_RIGHT_SHOULDER) && !(Before & XINPUT_GAMEPAD_RIGHT_SHOULDER)) DoOnGearUp(nullptr);
    FPrevInputState[Slot] = State;
  }

  // The wheel or gamepad reader wins when it has a device, and the held arrow keys win over
  // everything: a driver without a wheel drives with the keyboard.
  FGameController.ProcessEvents();
  if (FGameController.IsConnected() || FGameController.KeysDrive()) {
    Steering = FGameController.Steering();
    Throttle = FGameController.Throttle();
    Braking = FGameController.Braking();
  }

  if (FBridgeDrain) FBridgeDrain(FAiDriveCommand);

  FSteering = static_cast<float>(Steering);
  FThrottle = static_cast<float>(Throttle);
  FBraking = static_cast<float>(Braking);
  FExpertDriveCommand = BuildCommandPacket(FControlPacketNo + 1, GetUTCTimestamp(), FGear, Steering, Throttle, Braking);

  if (!ASend) return;
  ++FControlPacketNo;
  const std::string& Command = AAiDrives ? FAiDriveCommand : FExpertDriveCommand;
  if (Command.empty() || Command == FLastCommand) return;
  // Sent only once the car's channel took it: a command dropped before the channel opens is
  // tried again by the next pass.
  if (!ASend(Command)) return;
  FLastCommand = Command;
  FOnCommandSent(this, FLastCommand);
}

}  // namespace kva
