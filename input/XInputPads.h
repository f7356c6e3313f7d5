// An XInput-style reader of up to four game pads (slots 0 to 3) over SDL's game controllers:
// each slot reads as a state record with a packet number (which changes with the state),
// button bits, two trigger bytes and four signed 16-bit stick axes (up is positive). Pads
// take the free slots in the order SDL finds them; a slot without a pad fails to read.
//
// Threads: UI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Event.h"
#include "platform/libSdl.h"

namespace kva {

struct TXInputGamepad {
  uint16_t wButtons = 0;
  uint8_t bLeftTrigger = 0, bRightTrigger = 0;
  int16_t sThumbLX = 0, sThumbLY = 0, sThumbRX = 0, sThumbRY = 0;
  bool operator==(const TXInputGamepad&) const = default;
};

struct TXInputState {
  uint32_t dwPacketNumber = 0;
  TXInputGamepad Gamepad;
};

// The button bits.
constexpr uint16_t XINPUT_GAMEPAD_DPAD_UP = 0x0001, XINPUT_GAMEPAD_DPAD_DOWN = 0x0002,
                   XINPUT_GAMEPAD_DPAD_LEFT = 0x0004, XINPUT_GAMEPAD_DPAD_RIGHT = 0x0008,
                   XINPUT_GAMEPAD_START = 0x0010, XINPUT_GAMEPAD_BACK = 0x0020, XINPUT_GAMEPAD_LEFT_THUMB = 0x0040,
                   XINPUT_GAMEPAD_RIGHT_THUMB = 0x0080, XINPUT_GAMEPAD_LEFT_SHOULDER = 0x0100,
                   XINPUT_GAMEPAD_RIGHT_SHOULDER = 0x0200, XINPUT_GAMEPAD_A = 0x1000, XINPUT_GAMEPAD_B = 0x2000,
                   XINPUT_GAMEPAD_X = 0x4000, XINPUT_GAMEPAD_Y = 0x8000;

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;

class TXInputPads {
public:
  static constexpr int SlotCount = 4;
  // A pad was opened into a slot (its name) or its slot was freed (empty).
  using TPadEvent = TEvent<void(TXInputPads* Sender, const std::string& AName)>;

  TXInputPads() = default;
  TXInputPads(const TXInputPads&) = delete;
  TXInputPads& operator=(const TXInputPads&) = delete;

  // Opens newly attached pads into free slots and frees the slots of pads that went. Call
  // once per pass, before reading.
  void Update();
  // ERROR_SUCCESS and the state of the pad in ASlot, or ERROR_DEVICE_NOT_CONNECTED.
  uint32_t GetState(int ASlot, TXInputState& AState);
  void SetOnPadChanged(TPadEvent AHandler) { FOnPadChanged = std::move(AHandler); }
  // Shakes every open pad at AStrength (0..1) for ADuration; 0 stops them.
  void Rumble(double AStrength, std::chrono::milliseconds ADuration);

private:
  struct TSlot {
    TSdlGameControllerPtr Controller;
    TXInputState Last;
  };
  std::array<TSlot, SlotCount> FSlots;
  TPadEvent FOnPadChanged;
};

}  // namespace kva
