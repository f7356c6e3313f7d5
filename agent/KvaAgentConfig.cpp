/*
 * Binds the agent's settings to TConfigBase. Fields pairs each stored name with the member it
 * stands for, and every accessor reads or writes a member through Get and Set. The window place
 * and the service's hosts are handled as groups of those members. An empty default file name
 * leaves the choice of file to the base class.
 */
#include "KvaAgentConfig.h"

namespace kva {

TKvaAgentConfig::TKvaAgentConfig(std::string ADefaultFileName) : FDefaultFileName(std::move(ADefaultFileName)) {}

std::string TKvaAgentConfig::GetAppDefaultConfig() const {
  // Empty, as the constructor's default argument is, falls back to the base class's own file name.
  return FDefaultFileName.empty() ? TConfigBase::GetAppDefaultConfig() : FDefaultFileName;
}

std::vector<TConfigBase::TField> TKvaAgentConfig::Fields() {
  // Each entry pairs a stored name with the member it binds; the names repeat the members' own, so
  // renaming a member here changes the name it is stored under.
  return {
      {"FToken", &FToken},
      {"FEmail", &FEmail},
      {"FLastTrack", &FLastTrack},
      {"FLastCar", &FLastCar},
      {"FZmqEnabled", &FZmqEnabled},
      {"FZmqDataQueue", &FZmqDataQueue},
      {"FZmqControlsQueue", &FZmqControlsQueue},
      {"FZmqFrameWidth", &FZmqFrameWidth},
      {"FZmqFrameHeight", &FZmqFrameHeight},
      {"FZmqScaleLinear", &FZmqScaleLinear},
      {"FZmqScaleLinearSingleStep", &FZmqScaleLinearSingleStep},
      {"FKeySteeringRampMs", &FKeySteeringRampMs},
      {"FKeyThrottleRampMs", &FKeyThrottleRampMs},
      {"FKeyBrakingRampMs", &FKeyBrakingRampMs},
      {"FStickDeadZonePercent", &FStickDeadZonePercent},
      {"FForceFeedbackPercent", &FForceFeedbackPercent},
      {"FAiSilenceHoldMs", &FAiSilenceHoldMs},
      {"FJitterBufferCapMs", &FJitterBufferCapMs},
      {"FRecordingFolder", &FRecordingFolder},
      {"FIdentityHost", &FIdentityHost},
      {"FSecureTokenHost", &FSecureTokenHost},
      {"FQueueHost", &FQueueHost},
      {"FDatabaseUrl", &FDatabaseUrl},
      {"FStunServer", &FStunServer},
      {"FWebApiKey", &FWebApiKey},
      {"FWindowLeft", &FWindowLeft},
      {"FWindowTop", &FWindowTop},
      {"FWindowWidth", &FWindowWidth},
      {"FWindowHeight", &FWindowHeight},
      {"FWindowFullscreen", &FWindowFullscreen},
  };
}

TKvaAgentConfig::TWindowPlace TKvaAgentConfig::WindowPlace() const {
  // Built in TWindowPlace's member order (Left, Top, Width, Height, Fullscreen); a stored width of
  // 0 means no place has been saved yet.
  return {Get(FWindowLeft), Get(FWindowTop), Get(FWindowWidth), Get(FWindowHeight), Get(FWindowFullscreen)};
}

void TKvaAgentConfig::SetWindowPlace(const TWindowPlace& APlace) {
  // Each member is written on its own, so every part of APlace replaces the stored one, zeros and
  // false included.
  Set(FWindowLeft, APlace.Left);
  Set(FWindowTop, APlace.Top);
  Set(FWindowWidth, APlace.Width);
  Set(FWindowHeight, APlace.Height);
  Set(FWindowFullscreen, APlace.Fullscreen);
}

TKvaServiceSettings TKvaAgentConfig::Service() const {
  // Members the file leaves empty stay empty here; main passes the result to
  // TKvaServiceSettings::Resolve together with the environment, so this is not yet the final
  // service.
  TKvaServiceSettings Service;
  Service.IdentityHost = Get(FIdentityHost);
  Service.SecureTokenHost = Get(FSecureTokenHost);
  Service.QueueHost = Get(FQueueHost);
  Service.DatabaseUrl = Get(FDatabaseUrl);
  Service.StunServer = Get(FStunServer);
  Service.WebApiKey = Get(FWebApiKey);
  return Service;
}

}  // namespace kva
