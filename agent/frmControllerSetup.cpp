/*
 * An overlay dialog, drawn with ImGui on each frame while visible, for mapping a wheel or pad: it
 * lists SDL's joysticks, opens the chosen one, shows its axes and buttons live and leads a
 * TMappingRecorder through its steps until the profile can be saved. FChosen indexes FDevices and
 * FDeviceIds, and it is -1 whenever no device is open. The buttons' actions are posted through the
 * draw context instead of being called during the ImGui pass.
 */
#include "frmControllerSetup.h"

#include <exception>

#include "imgui.h"
#include "infra/LoggingThread.h"
#include "input/ControllerProfiles.h"

namespace kva {

namespace {
constexpr const char* Caption = "Controller set-up";
}

TFrmControllerSetup::TFrmControllerSetup(TForm3D& AOwner, std::string AProfilesFile, std::function<void()> AOnSaved)
    : FOwner(AOwner), FProfilesFile(std::move(AProfilesFile)), FOnSaved(std::move(AOnSaved)) {}

TFrmControllerSetup::~TFrmControllerSetup() {
  // The overlay is removed only if it was added, and the open device is dropped.
  if (FVisible) FOwner.RemoveOverlay(this);
  Release();
}

void TFrmControllerSetup::Show() {
  // A second Show while open does nothing and keeps the running recording.
  if (FVisible) return;
  FVisible = true;
  FMessage.clear();
  FRecording = false;
  Refresh();
  // Close left FChosen at -1, so reopening picks the first device again.
  if (FChosen < 0 && !FDevices.empty()) Choose(0);
  FOwner.AddOverlay(this);
  FOwner.Invalidate();
}

void TFrmControllerSetup::Close() {
  if (!FVisible) return;
  FVisible = false;
  FRecording = false;
  Release();
  FOwner.RemoveOverlay(this);
  FOwner.Invalidate();
}

void TFrmControllerSetup::Release() {
  FJoystick.reset();
  FChosen = -1;
}

void TFrmControllerSetup::Refresh() {
  std::vector<SDL_JoystickID> Ids;
  // Instance IDs are compared so that an unchanged list leaves the open device and its index alone
  // on every frame.
  for (int Index = 0; Index < SDL_NumJoysticks(); ++Index) Ids.push_back(SDL_JoystickGetDeviceInstanceID(Index));
  if (Ids == FDeviceIds) return;
  // A device came or went: the list is read again, and the chosen device kept if it is still there.
  const SDL_JoystickID ChosenId = FChosen >= 0 ? FDeviceIds[static_cast<size_t>(FChosen)] : -1;
  FDeviceIds = Ids;
  FDevices.clear();
  FChosen = -1;
  for (int Index = 0; Index < static_cast<int>(Ids.size()); ++Index) {
    const char* Name = SDL_JoystickNameForIndex(Index);
    // SDL's GUID text is 32 hex digits and a terminator.
    char Guid[33] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(Index), Guid, sizeof Guid);
    FDevices.push_back({Name ? Name : "", Guid});
    // A kept device follows its new index, e.g. chosen at 1 with device 0 unplugged becomes 0; its
    // handle stays open.
    if (Ids[static_cast<size_t>(Index)] == ChosenId) FChosen = Index;
  }
  // The chosen device is gone: its handle is dropped and any recording is abandoned.
  if (FChosen < 0) {
    FJoystick.reset();
    FRecording = false;
  }
}

void TFrmControllerSetup::Choose(int ADevice) {
  // Clicking the chosen device again does not restart its recording.
  if (ADevice == FChosen) return;
  Release();
  FRecording = false;
  if (ADevice < 0 || ADevice >= static_cast<int>(FDevices.size())) return;
  FJoystick.reset(SDL_JoystickOpen(ADevice));
  // If SDL cannot open it, FChosen stays -1 and nothing is open.
  if (FJoystick) FChosen = ADevice;
}

// No open device gives empty lists.
void TFrmControllerSetup::Sample(std::vector<int16_t>& AAxes, std::vector<bool>& AButtons) const {
  AAxes.clear();
  AButtons.clear();
  if (!FJoystick) return;
  for (int Axis = 0; Axis < SDL_JoystickNumAxes(FJoystick.get()); ++Axis) AAxes.push_back(SDL_JoystickGetAxis(FJoystick.get(), Axis));
  for (int Button = 0; Button < SDL_JoystickNumButtons(FJoystick.get()); ++Button) {
    AButtons.push_back(SDL_JoystickGetButton(FJoystick.get(), Button) != 0);
  }
}

void TFrmControllerSetup::Record() {
  if (!FJoystick) return;
  std::vector<int16_t> Axes;
  std::vector<bool> Buttons;
  Sample(Axes, Buttons);
  // The positions at this moment are what the recorder starts from; "Start again" runs through
  // here as well.
  FRecorder.Start(Axes, Buttons);
  FRecording = true;
  FMessage.clear();
}

void TFrmControllerSetup::Next() {
  if (!FRecording || !FJoystick) return;
  std::vector<int16_t> Axes;
  std::vector<bool> Buttons;
  Sample(Axes, Buttons);
  // The latest positions go in before the step moves on.
  FRecorder.Sample(Axes, Buttons);
  FRecorder.Next();
}

void TFrmControllerSetup::Save() {
  // Only a finished recording of a still-present device is saved; a failure leaves the recording
  // as it is, so Save can be tried again, and FOnSaved runs only on success.
  if (!FRecording || FRecorder.Step() != TMappingRecorder::TStep::Done || FChosen < 0) return;
  const TDevice& Device = FDevices[static_cast<size_t>(FChosen)];
  try {
    SaveControllerProfile(FProfilesFile, FRecorder.Result(Device.Name, Device.Guid));
  } catch (const std::exception& E) {
    FMessage = std::string("not saved: ") + E.what();
    Log("Joystick", "Controller profile " + FMessage);
    return;
  }
  FRecording = false;
  FMessage = "saved as the profile of " + Device.Name + " in " + FProfilesFile;
  Log("Joystick", "Controller profile " + FMessage);
  FOnSaved();
}

void TFrmControllerSetup::DrawOverlay(const TDrawContext& AContext) {
  if (!FVisible) return;
  // The values move without an event of the window's own: keep drawing while open.
  FOwner.Invalidate();
  Refresh();
  std::vector<int16_t> Axes;
  std::vector<bool> Buttons;
  Sample(Axes, Buttons);
  // While recording, the recorder sees every frame's values, not only those at Next.
  if (FRecording) FRecorder.Sample(Axes, Buttons);

  ImGui::SetNextWindowSize(ImVec2(ClientWidth, ClientHeight));
  // Pivot 0.5, 0.5 centres the window on the parent.
  ImGui::SetNextWindowPos(ImVec2(AContext.ParentWidth / 2, AContext.ParentHeight / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  bool Open = true;
  if (!ImGui::Begin(Caption, &Open, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoCollapse)) {
    // ImGui needs End after every Begin, even when Begin returns false.
    ImGui::End();
    return;
  }
  if (FDevices.empty()) ImGui::TextUnformatted("No wheel or pad found: plug one in.");
  for (int Index = 0; Index < static_cast<int>(FDevices.size()); ++Index) {
    // The "##device" suffix is hidden by ImGui and keeps two devices with the same name apart.
    const std::string Label = FDevices[static_cast<size_t>(Index)].Name + "##device" + std::to_string(Index);
    if (ImGui::RadioButton(Label.c_str(), Index == FChosen)) AContext.Post([this, Index] { Choose(Index); });
  }
  ImGui::Separator();
  for (size_t Axis = 0; Axis < Axes.size(); ++Axis) {
    const std::string Text = "axis " + std::to_string(Axis) + ": " + std::to_string(Axes[Axis]);
    // Only steps before GearUp in the recorder's order highlight an axis.
    const bool Leading = FRecording && FRecorder.Leading() == static_cast<int>(Axis) &&
                         FRecorder.Step() < TMappingRecorder::TStep::GearUp;
    // The axis the step would take stands out.
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, Leading ? ImVec4(0.95f, 0.55f, 0.1f, 1) : ImVec4(0.26f, 0.59f, 0.98f, 0.6f));
    // -32768 maps to 0 and 32767 to 1.
    ImGui::ProgressBar((Axes[Axis] + 32768.0f) / 65535.0f, ImVec2(ClientWidth / 2 - 16, 0), Text.c_str());
    ImGui::PopStyleColor();
    // Two bars to a row: an even axis with another after it keeps the line.
    if (Axis % 2 == 0 && Axis + 1 < Axes.size()) ImGui::SameLine();
  }
  std::string Held;
  for (size_t Button = 0; Button < Buttons.size(); ++Button) {
    if (Buttons[Button]) Held += (Held.empty() ? "" : " ") + std::to_string(Button);
  }
  if (FJoystick) ImGui::Text("buttons held: %s", Held.empty() ? "none" : Held.c_str());
  ImGui::Separator();
  if (FRecording) {
    ImGui::TextWrapped("%s", TMappingRecorder::Instruction(FRecorder.Step()));
    if (!FRecorder.Problem().empty()) ImGui::TextColored(ImVec4(1, 0.6f, 0.4f, 1), "%s", FRecorder.Problem().c_str());
  } else {
    ImGui::TextWrapped("%s", FJoystick ? "Record maps this device: you will be asked to move each control in turn."
                                       : "Choose a device.");
  }
  if (!FMessage.empty()) ImGui::TextWrapped("%s", FMessage.c_str());
  // A finished recording disables Next and enables Save.
  const bool Done = FRecording && FRecorder.Step() == TMappingRecorder::TStep::Done;
  ImGui::BeginDisabled(!FJoystick);
  if (ImGui::Button(FRecording ? "Start again" : "Record")) AContext.Post([this] { Record(); });
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!FRecording || Done);
  if (ImGui::Button("Next")) AContext.Post([this] { Next(); });
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!Done);
  if (ImGui::Button("Save")) AContext.Post([this] { Save(); });
  ImGui::EndDisabled();
  ImGui::SameLine();
  // The title bar's close button clears Open and closes like the Close button.
  if (ImGui::Button("Close") || !Open) AContext.Post([this] { Close(); });
  ImGui::End();
}

}  // namespace kva
