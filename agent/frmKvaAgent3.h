// The agent's one window. It owns every long-lived object of the agent and runs the render
// cycle that drives it: a redraw comes when something changed (a new video frame, input, the
// status, the strip, the overlay's second, a window event) and draws the newest picture below
// the control strip. The driving command loop runs a pass as input comes (a key, a wheel's or a
// pad's move, an AI program's command: also while a redraw waits for the renderer), and Timer1
// runs one 20 ms after the last, so that the car hears from the agent at least every 28 ms (the
// frame delay) even when a redraw is under way then. UI thread, except StateChanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Shared/KvaServiceSettings.h"
#include "Shared/libKVASignalingClient3.h"
#include "agent/AiBridge.h"
#include "agent/CommandLoop.h"
#include "agent/DriveFigures.h"
#include "agent/DriveSession.h"
#include "agent/DriverOverlay.h"
#include "agent/KvaAgentConfig.h"
#include "agent/ForceFeedback.h"
#include "agent/frmControllerSetup.h"
#include "agent/VideoFit.h"
#include "platform/Application.h"
#include "platform/Form3D.h"
#include "platform/SyncObjects.h"
#include "video/FMXTextureBitmap.h"
#include "video/PicturePainter.h"

namespace kva {

// What the window is created with; the defaults are those of the installed program.
struct TAgentOptions {
  std::string ConfigFileName;  // empty: the file beside the executable
  TKvaServiceSettings Service;          // where the service lives, as the program resolved it
  TKeyboard* Keyboard = nullptr;        // none: the window's own keyboard
  // Where recordings go: RecordingFolder when given (--rec-dir), otherwise the configuration's
  // "recordingFolder", otherwise DefaultRecordingFolder ("rec" beside the executable when empty).
  std::string RecordingFolder;
  std::string SignInEmail, SignInPassword;  // when given, signs in with these at start
  std::string Track, Car;                   // when given, replace the saved ones in the boxes
  std::string StatsJsonFile;                // when given, every second's figures go there as JSON lines
  bool ShowFigures = false;                 // the driver's overlay shown from the start
  std::string DefaultRecordingFolder;       // see RecordingFolder
};

class TfrmKvaAgent3 : public TForm3D {
public:
  static constexpr int DesignClientWidth = 591, DesignClientHeight = 480;
  static constexpr float StripHeight = 118;
  // What the last drive's picture, kept after it ended, keeps of its brightness.
  static constexpr float EndedPictureBrightness = 0.45f;
  // How long the controllers shake as the car leaves the road or a hold starts.
  static constexpr std::chrono::milliseconds RumbleCueDuration{400};

  // Creates the window and runs its creation (Form3DCreate).
  explicit TfrmKvaAgent3(TApplication& AApplication, TAgentOptions AOptions = {});
  // Runs the window's destruction (Form3DDestroy) first.
  ~TfrmKvaAgent3() override;

  // Requests a refresh of the status text; any thread. Refreshes requested before the UI
  // thread gets to it are merged into one.
  void StateChanged();
  void UpdateState();
  void UpdateCaption();
  // The details in place of the driver's line, or the driver's line again.
  void ShowDetails(bool AShow);

  // The controls of the strip.
  TLayer3D* Layer3D1;
  TButton* ButtonSignin;
  TEdit* EditTrack;
  TEdit* EditCar;
  TButton* ButtonNewSession;
  TCheckBox* cbZMQ;
  TCheckBox* cbAI;
  TButton* ButtonDetails;
  TButton* ButtonSetup;  // the controller set-up
  TLabel* LabelStatus;     // the driver's line, in plain words
  TLabel* Label1;          // the details: the states as the log has them
  TLabel* LabelCondition;  // what else the driver must know, below the driver's line
  TRangeBar* TrackBarSteering;
  TRangeBar* ProgressBarBraking;
  TRangeBar* ProgressBarThrottle;
  TLabel* LabelButtons;

  // Sign in with the dialog, or sign out when connected.
  void ButtonSigninClick(TControl* Sender);
  // The AI bridge: the ZMQ box's handler, opening and closing the bridge, and the publication
  // of the frame just copied.
  void cbZMQChange(TControl* Sender);
  void EnabledZMQ();
  void DisableZMQ();
  void SendZmqData();
  TAiBridge& Bridge() { return *FBridge; }

  // Queue for a car, or close the session.
  void ButtonNewSessionClick(TControl* Sender);
  void StartNewSession();
  void CloseActiveSession();

  const std::string& VersionStr() const { return FVersionStr; }
  TKvaAgentConfig& Config() { return *FConfig; }
  TKvaSignalingManager& SignalingManager() { return *FSignalingManager; }
  TDrivingCommandLoop& CommandLoop() { return *FCommandLoop; }
  TDriveSession& Drive() { return *FDrive; }
  TFMXTextureBitmap& CarBitmap() { return *FCarBitmap; }
  uint64_t StatusRefreshCount() const { return FStatusRefreshCount; }
  // New pictures taken from the decoder and drawn since the window opened.
  uint64_t ShownFrames() const { return FShownFrames; }
  // The way of the newest frame shown to the screen: when its data came in, when it was
  // decoded, and when the redraw began and ended taking it from the decoder (CopyStarted,
  // Copied); when the car captured it (microseconds since 1970 by the car's clock, 0: not
  // said); its size as the car sent it, which the window shows it at.
  struct TShownFrame {
    std::chrono::steady_clock::time_point Received, Decoded, CopyStarted, Copied;
    int64_t Captured = 0;
    TPictureSize Picture;
  };
  const TShownFrame& LastShownFrame() const { return FLastShownFrame; }
  // The drive's figures and the overlay that shows them (F3).
  const TFiguresSampler& Figures() const { return *FFigures; }
  TDriverOverlay& FiguresOverlay() { return *FOverlay; }
  TFrmControllerSetup& ControllerSetup() { return *FSetup; }

private:
  void Form3DCreate(TForm3D* Sender);
  void Form3DShow(TForm3D* Sender);
  void Form3DDestroy(TForm3D* Sender);
  void Form3DRender(TForm3D* Sender, TContext3D& Context);
  void Timer1Timer(TTimer* Sender);
  void Form3DKey(TForm3D* Sender, const SDL_KeyboardEvent& AEvent);
  void Form3DInput(TForm3D* Sender);
  void Form3DPresented(TForm3D* Sender);

  // Where this run's recordings go (see TAgentOptions).
  std::string ChosenRecordingFolder() const;
  // Saves the configuration; one that cannot be saved is logged and shown in the status until
  // a save succeeds. Any thread.
  bool SaveConfig();

  // Service client events: the connection state (any thread, handled on the UI thread) and a
  // new refresh token (saved on the thread that reports it).
  void DoOnConnectionStateChanged(TKvaSignalingManager* Sender);
  void DoOnConnectionStateChangedSync();
  void DoOnRefreshTokenChanged(TKvaSignalingManager* Sender);
  // The driver's sign-in is held: connected, or a refresh token kept while the service is away.
  bool SignedIn() const;
  std::string UserEmail() const;
  void SetUserEmail(std::string AEmail);

  // The car's watch and the drive's figures, then the driving command loop: a pass as input
  // comes, and from Timer1 FFrameDelay ms after the last. What a pass changes on the screen is
  // drawn by the next redraw, which comes with the next picture, or is asked for by the pass.
  void CommandPass();
  // The driving command loop, and the gear steps of the controls.
  void ProcessInput();
  // A wheel or pad came (its name) or went (empty): a line in the status for a while.
  // A device came (AName, and how it is read: AMapping) or went (AName empty).
  void DoOnDeviceChanged(const std::string& AName, const std::string& AMapping);
  // Takes the driver's controller profiles from AFile (none, with the reason shown, when it has a fault).
  void LoadControllerProfilesFrom(const std::string& AFile);
  // The configured force feedback, 0..1.
  double ForceFeedbackStrength() const;
  // Shakes the driver's controllers for ADuration at the configured strength; 0 stops them.
  void Rumble(std::chrono::milliseconds ADuration);
  void DoOnGearUp(TGameController* Sender) { FCommandLoop->DoOnGearUp(Sender); }
  void DoOnGearDown(TGameController* Sender) { FCommandLoop->DoOnGearDown(Sender); }

  // Video presentation: a new picture is taken once and converted as the window draws it, at
  // the size shown (into the frame texture too, while the bridge reads it, after the swap).
  void TakeNewPicture();
  void RenderVideoFrame(TGLContext3D& Context, float AOffsetY);
  // The drive's last picture, shown on once its session closed; the painter lets it go.
  void KeepLastPicture();
  void RenderTexture(TGLContext3D& Context, TTextureMaterial& ATextureMaterial, const TRectF& ASrcRect,
                     const TRectF& ADstRect, float ABrightness = 1.0f);

  TApplication& FApplication;
  TAgentOptions FOptions;
  std::unique_ptr<TTimer> Timer1;

  std::unique_ptr<TKvaAgentConfig> FConfig;
  mutable std::mutex FUserEmailLock;  // the e-mail is also read on the thread that saves a new token
  std::string FUserEmail;
  mutable std::mutex FConfigProblemLock;  // saves come from the UI thread and the HTTP workers
  std::string FConfigProblem;
  std::string FVersionStr;
  std::unique_ptr<TKvaSignalingManager> FSignalingManager;
  TWindowKeyboard FWindowKeyboard;
  std::unique_ptr<TGameController> FGameController;
  std::unique_ptr<TXInputPads> FPads;
  std::unique_ptr<TDrivingCommandLoop> FCommandLoop;
  std::unique_ptr<TAiBridge> FBridge;
  std::unique_ptr<TFiguresSampler> FFigures;
  std::unique_ptr<TDriverOverlay> FOverlay;
  std::shared_ptr<TDriveSession> FDrive;
  std::unique_ptr<TFMXTextureBitmap> FCarBitmap;
  std::unique_ptr<TFMXTextureBitmap> FLastPicture;  // of the last drive, kept when it closed
  std::unique_ptr<TPicturePainter> FPainter;         // of the live picture
  int32_t FFrameDelay = 28;                         // ms between two command passes at most
  static constexpr int32_t CadenceMarginMs = 8;
  static constexpr std::chrono::milliseconds MinInputPassSpacing{4};
  std::chrono::steady_clock::time_point FLastInputPass;  // of the command loop, run for input
  bool FInputPassDue = false;                       // a pass for input waits for its spacing
  bool FChangeToDraw = false;                       // a pass changed what the window shows
  std::chrono::steady_clock::time_point FLastRedraw, FLastOverlaySecond;
  std::atomic<bool> FStateChanged = false;
  uint64_t FStatusRefreshCount = 0;
  uint64_t FShownFrames = 0;
  int64_t FDriveShownFrames = 0;  // since the current drive started: the bridge's frame number
  bool FSessionEnded = false;     // a drive ran and has ended; none started since
  TShownFrame FLastShownFrame;
  bool FFrameToPresent = false;  // this redraw copied a new frame
  std::string FHoldText;         // of the last pass, as the status shows it
  std::string FDeviceNotice;     // a device that came or went, shown until FDeviceNoticeUntil
  std::string FProfilesProblem;  // why the driver's controller profiles were not taken
  TRumbleCues FRumbleCues;
  std::unique_ptr<TFrmControllerSetup> FSetup;
  bool FCarOffRoad = false;  // the car's last report said it left the road
  std::chrono::steady_clock::time_point FDeviceNoticeUntil;
};

}  // namespace kva
