// The texts of the main window: the status text (three lines, and a fourth for a condition) and the caption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Shared/libKVASignalingClient3.h"

namespace kva {

// "<connection state>; [<session state>; ][<WebRTC states>]" CR LF "Cmd: <last command>" CR LF
// "Telmetry: <text from the car>", and CR LF and the condition when there is one (reconnecting,
// video stalled, why a session closed). The session and WebRTC parts are left out while those
// sessions do not exist.
std::string BuildStatusText(TKvaConnectionState AConnectionState,
                            std::optional<TKvaSignalingSessionState> ASessionState,
                            std::optional<std::string_view> ARtcStates, std::string_view ALastCommand,
                            std::string_view ADataChannelString, std::string_view ACondition = {});

// "Kelvara Agent <version>[ - <e-mail>]".
std::string BuildCaption(std::string_view AVersion, std::string_view AUserEmail);

}  // namespace kva
