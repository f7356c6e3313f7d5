// The controller set-up, over the main window: the devices SDL sees (with the profile each
// gets), the chosen one's axes and buttons live, and a profile recorded a step at a time (turn
// the wheel fully left, right, press the throttle, the brake, the gear buttons) and saved in
// the driver's controllers.json. Opened and closed from the strip; it takes no driving keys.
//
// Threads: UI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "input/MappingRecorder.h"
#include "platform/Form3D.h"
#include "platform/libSdl.h"

namespace kva {

class TFrmControllerSetup : public IOverlay {
public:
  static constexpr float ClientWidth = 520, ClientHeight = 260;

  // AProfilesFile: where a recorded profile is saved. AOnSaved runs after a save (the window
  // then reads the profiles again).
  TFrmControllerSetup(TForm3D& AOwner, std::string AProfilesFile, std::function<void()> AOnSaved);
  ~TFrmControllerSetup() override;
  TFrmControllerSetup(const TFrmControllerSetup&) = delete;
  TFrmControllerSetup& operator=(const TFrmControllerSetup&) = delete;

  void Show();
  void Close();
  bool Visible() const { return FVisible; }

  // The devices, as SDL names them, and the one chosen (-1: none).
  struct TDevice {
    std::string Name, Guid;
  };
  const std::vector<TDevice>& Devices() const { return FDevices; }
  int Chosen() const { return FChosen; }
  void Choose(int ADevice);

  // What the buttons do.
  void Record();
  void Next();
  void Save();

  const TMappingRecorder& Recorder() const { return FRecorder; }
  bool Recording() const { return FRecording; }
  // What the last action said ("saved as ...", why a save failed).
  const std::string& Message() const { return FMessage; }

  void DrawOverlay(const TDrawContext& AContext) override;

private:
  // The devices attached now; the chosen one kept open while chosen.
  void Refresh();
  void Sample(std::vector<int16_t>& AAxes, std::vector<bool>& AButtons) const;
  void Release();

  TForm3D& FOwner;
  std::string FProfilesFile;
  std::function<void()> FOnSaved;
  bool FVisible = false;
  std::vector<TDevice> FDevices;
  std::vector<SDL_JoystickID> FDeviceIds;
  int FChosen = -1;
  TSdlJoystickPtr FJoystick;  // the chosen device, opened here
  TMappingRecorder FRecorder;
  bool FRecording = false;
  std::string FMessage;
};

}  // namespace kva
