#include "CommandLoop.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "infra/kvaUtils.h"

namespace kva {

namespace {

constexpr const char* Source = "TDrivingCommandLoop";

double Clamp(double AValue, double AMin, double AMax) { return std::isnan(AValue) ? 0 : std::clamp(AValue, AMin, AMax); }

// A member of an AI command: absent, or its number.
std::optional<double> NumberMember(const nlohmann::json& ACommand, const char* AKey, std::string& AWhy) {
  const auto Member = ACommand.find(AKey);
  if (Member == ACommand.end()) {
    AWhy = std::string("\"") + AKey + "\" is missing";
    return std::nullopt;
  }
  if (!Member->is_number()) {
    AWhy = std::string("\"") + AKey + "\" is not a number";
    return std::nullopt;
  }
  return Member->get<double>();
}

// "p" or "c": an integer when present; ADefault when absent.
bool IntegerMember(const nlohmann::json& ACommand, const char* AKey, int64_t ADefault, int64_t& AValue,
                   std::string& AWhy) {
  const auto Member = ACommand.find(AKey);
  if (Member == ACommand.end()) {
    AValue = ADefault;
    return true;
  }
  if (Member->is_number_integer() && !(Member->is_number_unsigned() && Member->get<uint64_t>() > INT64_MAX)) {
    AValue = Member->get<int64_t>();
    return true;
  }
  AWhy = std::string("\"") + AKey + "\" is not an integer";
  return false;
}

}  // namespace

std::string FormatCommandNumber(double AValue) {
  if (AValue == 0) return "0";  // also -0
  char Text[32];
  const auto Result = std::to_chars(Text, Text + sizeof Text, AValue, std::chars_format::general, 15);
  return std::string(Text, Result.ptr);
}

std::string BuildCommandPacket(int64_t APacketNo, int64_t ATimeMs, int32_t AGear, double ASteering, double AThrottle,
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

TDriveCommand TDriveCommand::Clamped() const {
  TDriveCommand Command = *this;
  Command.Gear = std::clamp(Gear, -1, 1);
  Command.Steering = Clamp(Steering, -1, 1);
  Command.Throttle = Clamp(Throttle, 0, 1);
  Command.Braking = Clamp(Braking, 0, 1);
  return Command;
}

std::optional<TDriveCommand> ReadAiCommand(std::string_view AText, int64_t APacketNo, int64_t ATimeMs,
                                           std::string& AWhy) {
  const nlohmann::json Command = ParseJsonText(AText);
  if (Command.is_discarded()) {
    AWhy = "not JSON";
    return std::nullopt;
  }
  if (!Command.is_object()) {
    AWhy = "not a JSON object";
    return std::nullopt;
  }
  TDriveCommand Result;
  if (!IntegerMember(Command, "p", APacketNo, Result.Packet, AWhy) ||
      !IntegerMember(Command, "c", ATimeMs, Result.Time, AWhy)) {
    return std::nullopt;
  }
  const auto Gear = NumberMember(Command, "g", AWhy);
  if (!Gear) return std::nullopt;
  if (*Gear != -1 && *Gear != 0 && *Gear != 1) {
    AWhy = "\"g\" is not -1, 0 or 1";
    return std::nullopt;
  }
  Result.Gear = static_cast<int32_t>(*Gear);
  const auto Steering = NumberMember(Command, "s", AWhy);
  const auto Throttle = Steering ? NumberMember(Command, "t", AWhy) : std::nullopt;
  const auto Braking = Throttle ? NumberMember(Command, "b", AWhy) : std::nullopt;
  if (!Braking) return std::nullopt;
  Result.Steering = *Steering;
  Result.Throttle = *Throttle;
  Result.Braking = *Braking;
  return Result.Clamped();
}

TDrivingCommandLoop::TDrivingCommandLoop(TXInputPads& APads, TGameController& AGameController,
                                         TDrivingSettings ASettings)
    : FPads(APads), FGameController(AGameController), FSettings(ASettings), FHoldRule(ASettings.AiSilence) {}

void TDrivingCommandLoop::DoOnGearUp(TGameController*) {
  if (FGear < 1) ++FGear;
}

void TDrivingCommandLoop::DoOnGearDown(TGameController*) {
  if (FGear > -1) --FGear;
}

void TDrivingCommandLoop::ReadPads() {
  // The highest-numbered pad that reads sets the values; every pad's shoulder presses step
  // the gear, against the state it last read.
  FPads.Update();
  for (int Slot = 0; Slot < TXInputPads::SlotCount; ++Slot) {
    TXInputState State;
    if (FPads.GetState(Slot, State) != ERROR_SUCCESS) continue;
    const TXInputGamepad& Pad = State.Gamepad;
    // Both sticks steer; each rests inside its dead zone.
    FExpert.Steering = ApplyDeadZone(Pad.sThumbLX / 32767.0, FSettings.StickDeadZone) +
                       ApplyDeadZone(Pad.sThumbRX / 32767.0, FSettings.StickDeadZone);
    FExpert.Throttle = Pad.bRightTrigger / 255.0;
    FExpert.Braking = Pad.bLeftTrigger / 255.0;
    const uint16_t Before = FPrevInputState[Slot].Gamepad.wButtons;
    if ((Pad.wButtons & XINPUT_GAMEPAD_LEFT_SHOULDER) && !(Before & XINPUT_GAMEPAD_LEFT_SHOULDER)) DoOnGearDown(nullptr);
    if ((Pad.wButtons & XINPUT_GAMEPAD_RIGHT_SHOULDER) && !(Before & XINPUT_GAMEPAD_RIGHT_SHOULDER)) DoOnGearUp(nullptr);
    FPrevInputState[Slot] = State;
  }
}

bool TDrivingCommandLoop::TakeAiCommand(const std::string& AText, int64_t ATimeMs) {
  std::string Why;
  if (auto Command = ReadAiCommand(AText, 0, ATimeMs, Why)) {
    // The same command again is no new one: it is not sent twice.
    if (!FAiCommand || FAiCommand->Text() != Command->Text()) FAiCommandSent = false;
    FAiCommand = *Command;
    return true;
  }
  // The car keeps getting what it got before; the log hears of it once a second at most.
  ++FRefusedAiCommands;
  ++FRefusedSinceLog;
  const auto Now = FClock();
  if (FRefusalLoggedAt && Now - *FRefusalLoggedAt < std::chrono::seconds(1)) return false;
  const uint64_t Others = FRefusedSinceLog - 1;
  Log("ZMQ", "Refused an AI command: " + Why +
                 (Others ? " (and " + std::to_string(Others) + " more since the last report)" : ""));
  FRefusalLoggedAt = Now;
  FRefusedSinceLog = 0;
  return false;
}

void TDrivingCommandLoop::NoteDecision(const TCarHoldRule::TDecision& ADecision) {
  if (ADecision.Hold != FDecision.Hold) {
    Log(Source, ADecision.Hold == TCarHold::AiSilent       ? "Car held: the AI program is silent"
                : ADecision.Hold == TCarHold::VideoStalled ? "Car held: the picture has stalled"
                                                           : "Car no longer held");
  }
  if (ADecision.DriverOverride != FDecision.DriverOverride) {
    Log(Source, ADecision.DriverOverride ? "Driver override: the driver brakes" : "Driver override ended");
  }
  FDecision = ADecision;
}

void TDrivingCommandLoop::ProcessInput(const TSend& ASend, bool AAiDrives, bool AVideoStalled) {
  const auto Now = FClock();
  const int64_t TimeMs = GetUTCTimestamp();
  FExpert = {};
  ReadPads();

  // The wheel or gamepad reader wins when it has a device, and the arrow keys win over
  // everything: a driver without a wheel drives with the keyboard.
  FGameController.ProcessEvents(Now);
  if (FGameController.IsConnected() || FGameController.KeysDrive()) {
    FExpert.Steering = FGameController.Steering();
    FExpert.Throttle = FGameController.Throttle();
    FExpert.Braking = FGameController.Braking();
  }

  // Only a command taken counts as the program speaking: refused texts are silence.
  std::string AiText;
  const bool AiSpoke = FBridgeDrain && FBridgeDrain(AiText) && TakeAiCommand(AiText, TimeMs);

  FExpert.Packet = FControlPacketNo + 1;
  FExpert.Time = TimeMs;
  FExpert.Gear = FGear;
  FExpert = FExpert.Clamped();
  FExpertDriveCommand = FExpert.Text();
  FShown = FExpert;

  if (!ASend) {
    FInSession = false;
    NoteDecision({});
    return;
  }
  if (!std::exchange(FInSession, true)) FHoldRule.Restart(Now);
  ++FControlPacketNo;
  const auto Decision = FHoldRule.Decide(
      {.Now = Now, .AiDrives = AAiDrives, .AiSpoke = AiSpoke, .DriverBraking = FExpert.Braking, .VideoStalled = AVideoStalled});
  NoteDecision(Decision);

  std::optional<TDriveCommand> Command;
  switch (Decision.Who) {
    case TCarHoldRule::TWho::Driver: Command = FExpert; break;
    case TCarHoldRule::TWho::Ai:
      if (FAiCommand) Command = AiCommandToSend(*FAiCommand);
      break;
    case TCarHoldRule::TWho::Hold:
      // The gear and the steering as last sent: the car stops where it is headed.
      Command = TDriveCommand{FControlPacketNo, TimeMs, FLastSent.Gear, FLastSent.Steering, 0, 1};
      break;
  }
  if (!Command) return;  // the AI program has said nothing yet
  FShown = *Command;
  const bool FromAi = Decision.Who == TCarHoldRule::TWho::Ai;
  const std::string Text = Decision.Who == TCarHoldRule::TWho::Driver ? FExpertDriveCommand : Command->Text();
  // An AI command is sent once (whatever number the pass gives it), and again after another
  // packet went.
  if (FromAi ? FAiCommandSent : Text == FLastCommand) return;
  // Sent only once the car's channel took it: a command dropped before the channel opens is
  // tried again by the next pass.
  if (!ASend(Text, FromAi)) return;
  FLastCommand = Text;
  FLastSent = *Command;
  FAiCommandSent = FromAi;
  FControlPacketNo = std::max(FControlPacketNo, Command->Packet);
  FOnCommandSent(this, FLastCommand);
}

TDriveCommand TDrivingCommandLoop::AiCommandToSend(TDriveCommand ACommand) const {
  // A car may drop a packet whose number does not rise, and read the number as 32 bits: the
  // program's own number goes when it rises and leaves room, the agent's otherwise.
  if (ACommand.Packet <= FLastSent.Packet || ACommand.Packet > MaxAiPacketNo) ACommand.Packet = FControlPacketNo;
  return ACommand;
}

}  // namespace kva
