// The agent's persistent settings: refresh token and e-mail of the signed-in user, the last
// track and car, the ZeroMQ bridge settings, and how the controls drive: how fast held keys
// move steering, throttle and braking to their ends (milliseconds from 0 to 1; back to 0 twice
// as fast; 0 at once), the pads' stick dead zone (percent of the axis), and how long the AI
// program may be silent while it drives before the car is held; and where recordings go when
// not where the program keeps them; where the service lives (empty: the build's setting); and
// where the window was.
#pragma once

#include "Shared/KvaServiceSettings.h"
#include "agent/ConfigBase.h"

namespace kva {

class TKvaAgentConfig : public TConfigBase {
public:
  // ADefaultFileName replaces the file beside the executable (tests use it).
  explicit TKvaAgentConfig(std::string ADefaultFileName = {});

  std::string GetAppDefaultConfig() const override;

  std::string Token() const { return Get(FToken); }
  void SetToken(std::string AValue) { Set(FToken, std::move(AValue)); }
  std::string Email() const { return Get(FEmail); }
  void SetEmail(std::string AValue) { Set(FEmail, std::move(AValue)); }
  std::string LastTrack() const { return Get(FLastTrack); }
  void SetLastTrack(std::string AValue) { Set(FLastTrack, std::move(AValue)); }
  std::string LastCar() const { return Get(FLastCar); }
  void SetLastCar(std::string AValue) { Set(FLastCar, std::move(AValue)); }
  bool ZmqEnabled() const { return Get(FZmqEnabled); }
  void SetZmqEnabled(bool AValue) { Set(FZmqEnabled, AValue); }
  std::string ZmqDataQueue() const { return Get(FZmqDataQueue); }
  void SetZmqDataQueue(std::string AValue) { Set(FZmqDataQueue, std::move(AValue)); }
  std::string ZmqControlsQueue() const { return Get(FZmqControlsQueue); }
  void SetZmqControlsQueue(std::string AValue) { Set(FZmqControlsQueue, std::move(AValue)); }
  int32_t ZmqFrameWidth() const { return Get(FZmqFrameWidth); }
  void SetZmqFrameWidth(int32_t AValue) { Set(FZmqFrameWidth, AValue); }
  int32_t ZmqFrameHeight() const { return Get(FZmqFrameHeight); }
  void SetZmqFrameHeight(int32_t AValue) { Set(FZmqFrameHeight, AValue); }
  bool ZmqScaleLinear() const { return Get(FZmqScaleLinear); }
  void SetZmqScaleLinear(bool AValue) { Set(FZmqScaleLinear, AValue); }
  bool ZmqScaleLinearSingleStep() const { return Get(FZmqScaleLinearSingleStep); }
  void SetZmqScaleLinearSingleStep(bool AValue) { Set(FZmqScaleLinearSingleStep, AValue); }
  int32_t KeySteeringRampMs() const { return Get(FKeySteeringRampMs); }
  int32_t KeyThrottleRampMs() const { return Get(FKeyThrottleRampMs); }
  int32_t KeyBrakingRampMs() const { return Get(FKeyBrakingRampMs); }
  int32_t StickDeadZonePercent() const { return Get(FStickDeadZonePercent); }
  // How hard the controllers shake as the car leaves the road or is held, and a wheel's
  // centring spring pulls; 0: never.
  int32_t ForceFeedbackPercent() const { return Get(FForceFeedbackPercent); }
  int32_t AiSilenceHoldMs() const { return Get(FAiSilenceHoldMs); }
  int32_t JitterBufferCapMs() const { return Get(FJitterBufferCapMs); }
  std::string RecordingFolder() const { return Get(FRecordingFolder); }
  // The service's hosts and key as configured, empty where the file names none.
  TKvaServiceSettings Service() const;
  // Where the window was when it last closed (a width of 0: nowhere yet), and whether it
  // filled the screen.
  struct TWindowPlace {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    bool Fullscreen = false;
  };
  TWindowPlace WindowPlace() const;
  void SetWindowPlace(const TWindowPlace& APlace);

protected:
  std::vector<TField> Fields() override;

private:
  std::string FDefaultFileName;

  std::string FToken;
  std::string FEmail;
  std::string FLastTrack;
  std::string FLastCar;
  bool FZmqEnabled = false;
  std::string FZmqDataQueue = "tcp://127.0.0.1:5551";  // this machine's programs only
  std::string FZmqControlsQueue = "tcp://127.0.0.1:5552";
  int32_t FZmqFrameWidth = 0;
  int32_t FZmqFrameHeight = 0;
  bool FZmqScaleLinear = false;
  bool FZmqScaleLinearSingleStep = false;
  int32_t FKeySteeringRampMs = 350;
  int32_t FKeyThrottleRampMs = 500;
  int32_t FKeyBrakingRampMs = 250;
  int32_t FStickDeadZonePercent = 8;
  int32_t FForceFeedbackPercent = 50;
  int32_t FAiSilenceHoldMs = 300;
  int32_t FJitterBufferCapMs = 150;  // the longest wait for a lost packet, with a car that sends a key frame when asked
  std::string FRecordingFolder;  // empty: where the program keeps them
  std::string FIdentityHost, FSecureTokenHost, FQueueHost, FDatabaseUrl, FStunServer, FWebApiKey;
  int32_t FWindowLeft = 0, FWindowTop = 0, FWindowWidth = 0, FWindowHeight = 0;
  bool FWindowFullscreen = false;
};

}  // namespace kva
