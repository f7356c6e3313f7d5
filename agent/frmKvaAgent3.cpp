#include "frmKvaAgent3.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/Recording.h"
#include "agent/StatusText.h"
#include "agent/frmKvaSignin.h"
#include "infra/JsonText.h"
#include "infra/LoggingThread.h"
#include "infra/Win.Utils.h"
#include "infra/perfUtils.h"
#include "input/ControllerProfiles.h"
#include "platform/MainThread.h"
#include "rtc/RtcSessionFactory.h"

namespace kva {

TfrmKvaAgent3::TfrmKvaAgent3(TApplication& AApplication, TAgentOptions AOptions)
    : TForm3D("Kelvara Agent v3", DesignClientWidth, DesignClientHeight),
      FApplication(AApplication),
      FOptions(std::move(AOptions)) {
  Layer3D1 = &AddLayer("Layer3D1", StripHeight);
  ButtonSignin = &Layer3D1->Add<TButton>("ButtonSignin", 8, 8, 65, 22, "Sign In");
  ButtonSignin->SetOnClick({this, &TfrmKvaAgent3::ButtonSigninClick});
  EditTrack = &Layer3D1->Add<TEdit>("EditTrack", 80, 8, "molvik", "Track");
  EditCar = &Layer3D1->Add<TEdit>("EditCar", 184, 8, "molvik_i8_01", "Car");
  ButtonNewSession = &Layer3D1->Add<TButton>("ButtonNewSession", 288, 8, 89, 22, "New Session");
  ButtonNewSession->SetEnabled(false);
  ButtonNewSession->SetOnClick({this, &TfrmKvaAgent3::ButtonNewSessionClick});
  cbZMQ = &Layer3D1->Add<TCheckBox>("cbZMQ", 392, 10, 57, 19, "ZMQ", "Enable ZeroMQ connection with Python application");
  cbZMQ->SetOnChange({this, &TfrmKvaAgent3::cbZMQChange});
  cbAI = &Layer3D1->Add<TCheckBox>("cbAI", 456, 10, 41, 19, "AI",
                                   "Enable AI commands from Python application to drive the car");
  ButtonDetails = &Layer3D1->Add<TButton>("ButtonDetails", 512, 8, 70, 22, "Details");
  ButtonDetails->SetHint("The connection's states, the last command and the car's report (F3: the figures)");
  ButtonDetails->SetOnClick([this](TControl*) { ShowDetails(!Label1->Visible()); });
  // The driver's line in plain words; the details (the states as the log has them) on demand.
  LabelStatus = &Layer3D1->Add<TLabel>("LabelStatus", 8, 36, 574, 18, "signed out");
  LabelStatus->SetOneLine(true);
  Label1 = &Layer3D1->Add<TLabel>("Label1", 8, 36, 574, 55);
  Label1->SetVisible(false);
  TrackBarSteering = &Layer3D1->Add<TRangeBar>("TrackBarSteering", TRangeBar::TKind::TrackBar, 0, 96, 225, 19, -1, 1);
  ProgressBarBraking =
      &Layer3D1->Add<TRangeBar>("ProgressBarBraking", TRangeBar::TKind::ProgressBar, 240, 97, 129, 17, 0, 100);
  ProgressBarThrottle =
      &Layer3D1->Add<TRangeBar>("ProgressBarThrottle", TRangeBar::TKind::ProgressBar, 376, 97, 129, 17, 0, 100);
  LabelButtons = &Layer3D1->Add<TLabel>("LabelButtons", 512, 96, 72, 17);
  ButtonSetup = &Layer3D1->Add<TButton>("ButtonSetup", 512, 62, 70, 22, "Set up");
  ButtonSetup->SetHint("Map a wheel or pad: see each axis and button, record a profile");
  ButtonSetup->SetOnClick([this](TControl*) { FSetup->Visible() ? FSetup->Close() : FSetup->Show(); });
  LabelCondition = &Layer3D1->Add<TLabel>("LabelCondition", 8, 56, 496, 36);
  // The pass comes FFrameDelay after the last at the latest, also when a redraw of up to
  // CadenceMarginMs is under way as it falls due.
  Timer1 = std::make_unique<TTimer>(FApplication, std::chrono::milliseconds(FFrameDelay - CadenceMarginMs));
  Timer1->SetOnTimer({this, &TfrmKvaAgent3::Timer1Timer});

  SetOnCreate({this, &TfrmKvaAgent3::Form3DCreate});
  SetOnShow({this, &TfrmKvaAgent3::Form3DShow});
  SetOnDestroy({this, &TfrmKvaAgent3::Form3DDestroy});
  SetOnRender({this, &TfrmKvaAgent3::Form3DRender});
  SetOnKey({this, &TfrmKvaAgent3::Form3DKey});
  SetOnInput({this, &TfrmKvaAgent3::Form3DInput});
  SetOnPresented({this, &TfrmKvaAgent3::Form3DPresented});
  Create();
}

TfrmKvaAgent3::~TfrmKvaAgent3() { Destroy(); }

void TfrmKvaAgent3::Form3DCreate(TForm3D* Sender) {
  int Major, Minor, Release, Build;
  if (GetModuleVersion(0, Major, Minor, Release, Build)) {
    FVersionStr = "v" + std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Release) + "." +
                  std::to_string(Build);
  }
  UpdateCaption();
  Log("TfrmKvaAgent3", "Started " + FVersionStr);

  FGameController = std::make_unique<TGameController>(FOptions.Keyboard ? *FOptions.Keyboard : FWindowKeyboard);
  FPads = std::make_unique<TXInputPads>();
  FGameController->SetOnGearUp({this, &TfrmKvaAgent3::DoOnGearUp});
  FGameController->SetOnGearDown({this, &TfrmKvaAgent3::DoOnGearDown});
  FGameController->SetOnDeviceChanged([this](TGameController*, const std::string& AName, const std::string& AProfile) {
    DoOnDeviceChanged(AName, AProfile.empty() ? "no profile: press Set up" : "profile " + AProfile);
  });
  FPads->SetOnPadChanged([this](TXInputPads*, const std::string& AName) { DoOnDeviceChanged(AName, "a game pad"); });
  FBridge = std::make_unique<TAiBridge>();
  FBridge->SetOnCommand([] { WakeForInput(); });  // an AI program's command leaves at once
  try {
    FFigures = std::make_unique<TFiguresSampler>(FOptions.StatsJsonFile);
  } catch (const std::exception& E) {
    Log("KVAAgent", "Cannot write the figures to " + FOptions.StatsJsonFile + ": " + E.what());
    FFigures = std::make_unique<TFiguresSampler>();
  }
  FOverlay = std::make_unique<TDriverOverlay>(*FFigures, StripHeight);
  FOverlay->SetVisible(FOptions.ShowFigures);
  AddOverlay(FOverlay.get());

  FConfig = std::make_unique<TKvaAgentConfig>(FOptions.ConfigFileName);
  FConfig->LoadFromFile("");
  // The driver's controller profiles, beside the configuration; the set-up records them there.
  const std::string ProfilesFile =
      (std::filesystem::path(FConfig->GetAppDefaultConfig()).parent_path() / ControllerProfilesFileName).string();
  LoadControllerProfilesFrom(ProfilesFile);
  FSetup = std::make_unique<TFrmControllerSetup>(*this, ProfilesFile, [this, ProfilesFile] {
    LoadControllerProfilesFrom(ProfilesFile);
    FGameController->Init();  // the device found again, with the profile just saved
    StateChanged();
  });
  const auto Seconds = [](int32_t AMilliseconds) { return std::max(0, AMilliseconds) / 1000.0; };
  FGameController->SetKeyRampTimes({Seconds(FConfig->KeySteeringRampMs()), Seconds(FConfig->KeyThrottleRampMs()),
                                    Seconds(FConfig->KeyBrakingRampMs())});
  const double DeadZone = std::clamp(FConfig->StickDeadZonePercent(), 0, 99) / 100.0;
  FGameController->SetStickDeadZone(DeadZone);
  FCommandLoop = std::make_unique<TDrivingCommandLoop>(
      *FPads, *FGameController,
      TDrivingSettings{DeadZone, std::chrono::milliseconds(std::max(0, FConfig->AiSilenceHoldMs()))});
  FCommandLoop->SetBridgeDrain([this](std::string& AAiDriveCommand) { return FBridge->DrainCommands(AAiDriveCommand); });
  if (const auto Place = FConfig->WindowPlace(); Place.Width > 0 && Place.Height > 0) {
    SetPlace({Place.Left, Place.Top, Place.Width, Place.Height, Place.Fullscreen});
  }
  SetUserEmail(FConfig->Email());
  EditTrack->SetText(FOptions.Track.empty() ? FConfig->LastTrack() : FOptions.Track);
  EditCar->SetText(FOptions.Car.empty() ? FConfig->LastCar() : FOptions.Car);
  if (FConfig->ZmqFrameWidth() < 1 || FConfig->ZmqFrameHeight() < 1) {
    FConfig->SetZmqFrameWidth(160);
    FConfig->SetZmqFrameHeight(80);
  }
  SetTimerResolutionFinest();

  FCarBitmap = std::make_unique<TFMXTextureBitmap>(PIXELFORMAT_ABGR, true, TMultisample::None);
  FCarBitmap->SetSize(1280, 640);
  FCarBitmap->ApplyContext(Context());
  FCarBitmap->LockTexture();
  PaintNoVideoPicture(FCarBitmap->BitmapData());
  FCarBitmap->UnlockTexture();
  FLastPicture = std::make_unique<TFMXTextureBitmap>(PIXELFORMAT_ABGR, true, TMultisample::None);
  FPainter = std::make_unique<TPicturePainter>();

  FSignalingManager = std::make_unique<TKvaSignalingManager>(GetComputerName(), FOptions.Service);
  FSignalingManager->SetOnConnectionChanged({this, &TfrmKvaAgent3::DoOnConnectionStateChanged});
  FSignalingManager->SetOnRefreshTokenChanged({this, &TfrmKvaAgent3::DoOnRefreshTokenChanged});
  FDrive = std::make_shared<TDriveSession>(
      *FSignalingManager,
      TDriveSession::THost{[this] { StateChanged(); },
                           [this] { InvalidateFromAnyThread(); },
                           [this] { CloseActiveSession(); },
                           [Stun = FOptions.Service.StunServer,
                            Latency = TJitterLatencyPolicy{.CapMs = std::max(0, FConfig->JitterBufferCapMs())}]()
                               -> std::unique_ptr<TKvaRtcSession> { return NewRtcSession(Stun, Latency); },
                           ChosenRecordingFolder(), FVersionStr.empty() ? "" : FVersionStr.substr(1),
                           [this] { KeepLastPicture(); }});
  cbZMQ->SetIsChecked(FConfig->ZmqEnabled());
  FGameController->Init();
  UpdateState();
  CommandPass();  // the strip shows the controls from the first redraw on
}

std::string TfrmKvaAgent3::ChosenRecordingFolder() const {
  std::string Folder = FOptions.RecordingFolder;
  if (Folder.empty()) Folder = FConfig->RecordingFolder();
  if (Folder.empty()) Folder = FOptions.DefaultRecordingFolder;
  if (Folder.empty()) return RecordingFolder();
  return Folder.ends_with('/') ? Folder : Folder + "/";
}

void TfrmKvaAgent3::Form3DShow(TForm3D* Sender) {
  if (!FOptions.SignInEmail.empty()) {
    SetUserEmail(FOptions.SignInEmail);
    FSignalingManager->SignInWithEmailAndPassword(FOptions.SignInEmail, FOptions.SignInPassword);
    return;
  }
  const std::string Token = FConfig->Token();
  if (!Token.empty()) FSignalingManager->ConnectWithRefreshToken(Token);
}

void TfrmKvaAgent3::Form3DDestroy(TForm3D* Sender) {
  const TPlace Place = this->Place();
  FConfig->SetWindowPlace({Place.Left, Place.Top, Place.Width, Place.Height, Place.Fullscreen});
  SaveConfig();
  CloseActiveSession();
  DisableZMQ();
  FSignalingManager->Disconnect();
  FSignalingManager.reset();
  FDrive.reset();  // after the service client, whose last events refresh the status text
  FPainter.reset();
  FLastPicture.reset();
  FCarBitmap.reset();
  MainThread().Withdraw(this);
  FCommandLoop.reset();
  RemoveOverlay(FOverlay.get());
  FOverlay.reset();
  FFigures.reset();
  FBridge.reset();
  FPads.reset();
  FGameController.reset();
  FConfig.reset();
}

void TfrmKvaAgent3::Timer1Timer(TTimer* Sender) { CommandPass(); }

void TfrmKvaAgent3::Form3DInput(TForm3D* Sender) {
  // Input leaves at once, a pass per burst, but input passes follow each other no more often
  // than every MinInputPassSpacing: a wheel turning reports hundreds of times a second.
  const auto Now = std::chrono::steady_clock::now();
  const auto Since = Now - FLastInputPass;
  if (Since >= MinInputPassSpacing) {
    FLastInputPass = Now;
    CommandPass();
  } else if (!std::exchange(FInputPassDue, true)) {
    MainThread().QueueDelayed(this, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(MinInputPassSpacing - Since).count()),
                              [this] {
                                FInputPassDue = false;
                                FLastInputPass = std::chrono::steady_clock::now();
                                CommandPass();
                              });
  }
}

void TfrmKvaAgent3::Form3DPresented(TForm3D* Sender) {
  if (!std::exchange(FFrameToPresent, false)) return;
  if (FLastShownFrame.Captured != 0) {
    // The car's capture time is by its own clock: right when both clocks are synchronised.
    const int64_t Now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    FFigures->FramePresented(static_cast<double>(Now - FLastShownFrame.Captured) / 1000.0);
  }
  // The bridge reads the frame texture, filled only for it, once the picture is on the screen:
  // reading its pixels back waits for all drawing to end.
  if (FBridge->Running() && FPainter->DrawInto(FCarBitmap->Texture2D())) SendZmqData();
}

void TfrmKvaAgent3::Form3DKey(TForm3D* Sender, const SDL_KeyboardEvent& AEvent) {
  const bool Pressed = AEvent.type == SDL_KEYDOWN && !AEvent.repeat;
  if (Pressed && AEvent.keysym.sym == SDLK_F3) FOverlay->SetVisible(!FOverlay->Visible());
  // F11 and Alt+Enter fill the screen and come back; neither is a driving key.
  const bool Alt = (AEvent.keysym.mod & KMOD_ALT) != 0;
  if (AEvent.keysym.sym == SDLK_F11 || (Alt && (AEvent.keysym.sym == SDLK_RETURN || AEvent.keysym.sym == SDLK_KP_ENTER))) {
    if (Pressed) SetFullscreen(!Fullscreen());
    return;
  }
  FWindowKeyboard.HandleKeyEvent(AEvent, TypingInAControl());
}

void TfrmKvaAgent3::DoOnDeviceChanged(const std::string& AName, const std::string& AMapping) {
  const std::string Notice = AName.empty() ? "Gamepad disconnected" : "Gamepad connected: " + AName + ", " + AMapping;
  FDeviceNoticeUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (Notice == FDeviceNotice) return;  // the pad and the wheel reader both saw the same device
  FDeviceNotice = Notice;
  Log("Joystick", Notice);
  StateChanged();
}

void TfrmKvaAgent3::Form3DRender(TForm3D* Sender, TContext3D& Context) {
  auto* GLContext = dynamic_cast<TGLContext3D*>(&Context);
  if (!GLContext) return;
  TakeNewPicture();
  GLContext->BeginScene2D();
  RenderVideoFrame(*GLContext, Layer3D1->Height() * UiScale());
  GLContext->EndScene2D();
  // The strip and the status drawn next show what the last pass left.
  FChangeToDraw = false;
  FLastRedraw = std::chrono::steady_clock::now();
}

void TfrmKvaAgent3::TakeNewPicture() {
  using Clock = std::chrono::steady_clock;
  const auto CopyStarted = Clock::now();
  int64_t Received = 0;
  TPictureTimes Times;
  TPictureHandoff* Pictures = FDrive->NewPicture();
  if (!Pictures || !FPainter->CopyFrame(*Pictures, &Received, &Times)) return;
  ++FShownFrames;
  ++FDriveShownFrames;
  FFrameToPresent = true;
  const auto FromTicks = [](int64_t A100ns) { return Clock::time_point(std::chrono::nanoseconds(A100ns * 100)); };
  FLastShownFrame = {FromTicks(Received), FromTicks(Times.Decoded), CopyStarted, Clock::now(), Times.Captured,
                     FPainter->PictureSize()};
  FFigures->FrameShown(FLastShownFrame.Decoded, FLastShownFrame.Copied);
}

void TfrmKvaAgent3::KeepLastPicture() {
  const TPictureSize& Picture = FLastShownFrame.Picture;
  if (Picture.Width > 0 && Picture.Height > 0) {
    FLastPicture->SetSize(Picture.Width, Picture.Height);
    FLastPicture->ApplyContext(Context());
    FPainter->DrawInto(FLastPicture->Texture2D());
  }
  FPainter->Forget();
}

void TfrmKvaAgent3::CommandPass() {
  const auto Now = std::chrono::steady_clock::now();
  Timer1->Restart();
  FFigures->Sample(*FDrive, *FCommandLoop, Now);
  FDrive->Watch(Now);
  if (!FDeviceNotice.empty() && Now >= FDeviceNoticeUntil) {
    FDeviceNotice.clear();
    StateChanged();
  }
  // The overlay's figures are of whole seconds.
  if (FOverlay->Visible() && Now - FLastOverlaySecond >= std::chrono::seconds(1)) {
    FLastOverlaySecond = Now;
    FChangeToDraw = true;
  }
  ProcessInput();
  // A change the pass made is drawn now unless a picture is about to bring it.
  if (FChangeToDraw && Now - FLastRedraw >= std::chrono::milliseconds(2 * FFrameDelay)) Invalidate();
}

void TfrmKvaAgent3::cbZMQChange(TControl* Sender) {
  if (cbZMQ->IsChecked() != FConfig->ZmqEnabled()) {
    FConfig->SetZmqEnabled(cbZMQ->IsChecked());
    SaveConfig();
  }
  if (cbZMQ->IsChecked()) {
    EnabledZMQ();
  } else {
    DisableZMQ();
  }
}

void TfrmKvaAgent3::EnabledZMQ() {
  FBridge->Enable({FConfig->ZmqDataQueue(), FConfig->ZmqControlsQueue(), FConfig->ZmqFrameWidth(),
                   FConfig->ZmqFrameHeight(), FConfig->ZmqScaleLinear(), FConfig->ZmqScaleLinearSingleStep()});
}

void TfrmKvaAgent3::DisableZMQ() { FBridge->Disable(); }

void TfrmKvaAgent3::SendZmqData() {
  // Every picture shown passes here: the car's report is copied and read only for a bridge that runs.
  if (!FBridge->Running()) return;
  const std::string CarText = FDrive->DataChannelString();
  FBridge->SendFrame(FCarBitmap->Texture2D(), FCommandLoop->ExpertDriveCommand(),
                     {FDriveShownFrames, CarText.empty() ? "null" : CarTextJson(CarText)});
}

void TfrmKvaAgent3::ProcessInput() {
  const std::string LastSent = FCommandLoop->LastCommand();
  // Commands go to the car while a WebRTC session exists; otherwise a pass reads the controls,
  // moves the indicators and rebuilds the packet. The driver's packet changes every pass (its
  // number and time do), so a car that lost one packet has the next within a redraw.
  TDrivingCommandLoop::TSend Send;
  if (FDrive->HasRtcSession()) {
    Send = [this](const std::string& ACommand, bool AFromAi) { return FDrive->SendCommand(ACommand, AFromAi); };
  }
  FCommandLoop->ProcessInput(Send, cbAI->IsChecked(), FDrive->VideoStalled());
  // The strip shows what the car was sent: the AI program's packet, or the hold.
  const TDriveCommand& Shown = FCommandLoop->Shown();
  const float Steering = static_cast<float>(Shown.Steering), Throttle = static_cast<float>(Shown.Throttle * 100),
              Braking = static_cast<float>(Shown.Braking * 100);
  const char* Gear = TDrivingCommandLoop::GearLetter(Shown.Gear);
  if (Steering != TrackBarSteering->Value() || Throttle != ProgressBarThrottle->Value() ||
      Braking != ProgressBarBraking->Value() || LabelButtons->Text() != Gear) {
    FChangeToDraw = true;
  }
  TrackBarSteering->SetValue(Steering);
  ProgressBarThrottle->SetValue(Throttle);
  ProgressBarBraking->SetValue(Braking);
  LabelButtons->SetText(Gear);
  char Caption[40];
  std::snprintf(Caption, sizeof Caption, "steering %+.2f", Steering);
  TrackBarSteering->SetCaption(Caption);
  std::snprintf(Caption, sizeof Caption, "brake %.0f %%", Braking);
  ProgressBarBraking->SetCaption(Caption);
  std::snprintf(Caption, sizeof Caption, "throttle %.0f %%", Throttle);
  ProgressBarThrottle->SetCaption(Caption);
  // A command goes out only when it differs from the one before.
  if (FCommandLoop->LastCommand() != LastSent) {
    FFigures->CommandSent();
    StateChanged();
  }
  if (std::string Hold = FCommandLoop->HoldText(); Hold != FHoldText) {
    FHoldText = std::move(Hold);
    StateChanged();
  }
  const bool Held = FCommandLoop->Decision().Hold != TCarHold::None;
  if (FRumbleCues.Update(FCarOffRoad, Held)) Rumble(RumbleCueDuration);
}

void TfrmKvaAgent3::LoadControllerProfilesFrom(const std::string& AFile) {
  TControllerProfiles Profiles = LoadControllerProfiles(AFile);
  FProfilesProblem = std::move(Profiles.Problem);
  if (!FProfilesProblem.empty()) Log("Joystick", FProfilesProblem);
  FGameController->SetDriverProfiles(std::move(Profiles.Profiles));
}

double TfrmKvaAgent3::ForceFeedbackStrength() const {
  return std::clamp(FConfig->ForceFeedbackPercent(), 0, 100) / 100.0;
}

void TfrmKvaAgent3::Rumble(std::chrono::milliseconds ADuration) {
  const double Strength = ForceFeedbackStrength();
  if (Strength <= 0) return;
  FGameController->Rumble(ADuration.count() > 0 ? Strength : 0, ADuration);
  FPads->Rumble(ADuration.count() > 0 ? Strength : 0, ADuration);
}

void TfrmKvaAgent3::RenderVideoFrame(TGLContext3D& Context, float AOffsetY) {
  // The picture is shown at its own proportions: the live one converted as it is drawn, from
  // the decoder's planes; without a session the last one kept, or the frame texture before
  // the first (with "NO VIDEO", at the texture's proportions).
  const TPictureSize& Picture = FLastShownFrame.Picture;
  const bool Known = Picture.Width > 0 && Picture.Height > 0;
  TTextureMaterial& Kept = (Known ? FLastPicture : FCarBitmap)->TextureMaterial();
  TVideoFit Fit;
  if (!FitVideo(static_cast<float>(Known ? Picture.Width : Kept.Texture->Width()),
                static_cast<float>(Known ? Picture.Height : Kept.Texture->Height()), static_cast<float>(Context.Width()),
                static_cast<float>(Context.Height()), AOffsetY, Fit)) {
    return;
  }
  // The last drive's picture, kept once it has ended, is dimmed: nothing on it is live.
  for (const auto& [Part, Brightness] : FOverlay->VideoParts(Fit)) {
    if (!FPainter->DrawFrame({Part.Source.Left, Part.Source.Top, Part.Source.Right, Part.Source.Bottom},
                             {Part.Destination.Left, Part.Destination.Top, Part.Destination.Right, Part.Destination.Bottom},
                             Brightness)) {
      RenderTexture(Context, Kept, Part.Source, Part.Destination, Known ? Brightness * EndedPictureBrightness : Brightness);
    }
  }
}

void TfrmKvaAgent3::RenderTexture(TGLContext3D& Context, TTextureMaterial& ATextureMaterial, const TRectF& ASrcRect,
                                  const TRectF& ADstRect, float ABrightness) {
  const TTexturedVertex Vertices[4] = {
      {ADstRect.Left, ADstRect.Top, 0, ASrcRect.Left, ASrcRect.Top},
      {ADstRect.Right, ADstRect.Top, 0, ASrcRect.Right, ASrcRect.Top},
      {ADstRect.Right, ADstRect.Bottom, 0, ASrcRect.Right, ASrcRect.Bottom},
      {ADstRect.Left, ADstRect.Bottom, 0, ASrcRect.Left, ASrcRect.Bottom},
  };
  const uint16_t Indices[6] = {0, 1, 3, 3, 1, 2};
  Context.DrawTexturedTriangles(Vertices, Indices, ATextureMaterial.Texture->Handle(), 1.0f, ABrightness);
}

void TfrmKvaAgent3::StateChanged() {
  if (FStateChanged.exchange(true)) return;  // a refresh is queued and will show the newest state
  MainThread().Queue(this, [this] { UpdateState(); });
}

void TfrmKvaAgent3::UpdateState() {
  FStateChanged = false;
  ++FStatusRefreshCount;
  const TKvaConnectionState Connection = FSignalingManager->ConnectionState();
  std::string Condition = FDrive->Condition();
  std::string ConfigProblem;
  {
    std::lock_guard Lock(FConfigProblemLock);
    ConfigProblem = FConfigProblem;
  }
  for (const std::string* Part : {&FHoldText, &FDeviceNotice, &ConfigProblem}) {
    if (!Part->empty()) Condition += (Condition.empty() ? "" : "; ") + *Part;
  }
  // A sign-in (or a token refresh) that failed says why; the next press of "Sign in" tries again.
  if (Connection == TKvaConnectionState::DISCONNECTED && !FSignalingManager->LastError().empty()) {
    Condition = "Sign-in failed: " + FSignalingManager->LastError() + (Condition.empty() ? "" : "; " + Condition);
  }
  FChangeToDraw = true;
  const std::string CarText = FDrive->DataChannelString();
  Label1->SetText(BuildStatusText(Connection, FDrive->SessionState(), FDrive->RtcStates(), FCommandLoop->LastCommand(),
                                  CarText, Condition));
  TDriverView View;
  View.Connection = Connection;
  View.SignedIn = SignedIn();
  View.SignInError = FSignalingManager->LastError();
  View.Session = FDrive->HasSession() ? FDrive->SessionState() : std::nullopt;
  View.Car = EditCar->Text();
  View.Picture = FDriveShownFrames > 0;
  View.AiDrives = cbAI->IsChecked();
  View.Hold = FCommandLoop->Decision();
  View.VideoStalled = FDrive->VideoStalled();
  View.Reconnecting = FDrive->Reconnecting();
  View.SessionEnded = FSessionEnded;
  View.EndReason = FDrive->EndReason();
  const auto Report = ParseJsonText(CarText);
  if (Report.is_object() && Report.contains("speed") && Report["speed"].is_number()) {
    View.Speed = Report["speed"].get<double>();
  }
  // A wheel's centring firms up with the car's speed.
  if (View.Speed && FDrive->HasRtcSession()) {
    FGameController->SetCentring(CentringStrength(*View.Speed, ForceFeedbackStrength()));
  }
  // A car that says it is off the road ("onRoad": false) makes the controllers shake.
  FCarOffRoad = FDrive->HasRtcSession() && Report.is_object() && Report.contains("onRoad") &&
                Report["onRoad"].is_boolean() && !Report["onRoad"].get<bool>();
  LabelStatus->SetText(DriverStatusLine(View));
  // What else the driver must know (a device plugged in, a recording that failed, ...) below it.
  std::string Notices;
  for (const std::string* Part : {&FDeviceNotice, &FProfilesProblem, &ConfigProblem}) {
    if (!Part->empty()) Notices += (Notices.empty() ? "" : "\n") + *Part;
  }
  if (!FDrive->RecordingProblem().empty()) Notices += (Notices.empty() ? "" : "\n") + FDrive->RecordingProblem();
  LabelCondition->SetText(Notices);
  FOverlay->SetDriver(FDrive->HasRtcSession() && View.Picture ? (View.AiDrives ? "AI drives" : "driver drives") : "");
}

void TfrmKvaAgent3::ShowDetails(bool AShow) {
  Label1->SetVisible(AShow);
  LabelStatus->SetVisible(!AShow);
  LabelCondition->SetVisible(!AShow);
  Invalidate();
}

void TfrmKvaAgent3::UpdateCaption() { SetCaption(BuildCaption(FVersionStr, UserEmail())); }

std::string TfrmKvaAgent3::UserEmail() const {
  std::lock_guard Lock(FUserEmailLock);
  return FUserEmail;
}

void TfrmKvaAgent3::SetUserEmail(std::string AEmail) {
  std::lock_guard Lock(FUserEmailLock);
  FUserEmail = std::move(AEmail);
}

bool TfrmKvaAgent3::SignedIn() const {
  return FSignalingManager->ConnectionState() == TKvaConnectionState::CONNECTED ||
         !FSignalingManager->RefreshToken().empty();
}

void TfrmKvaAgent3::ButtonSigninClick(TControl* Sender) {
  // Also while the service is away: the stored sign-in is what the driver asks to forget.
  if (SignedIn()) {
    CloseActiveSession();
    FSignalingManager->Disconnect();
    // Signing out forgets the sign-in: the next start must not sign the driver in again.
    FConfig->SetToken("");
    SaveConfig();
    ButtonSignin->SetText("Sign in");
    ButtonNewSession->SetEnabled(false);
    SetUserEmail("");
    UpdateCaption();
    StateChanged();
    return;
  }
  TFrmKvaSignin Dialog(*this, FApplication);
  Dialog.EditEmail.SetText(FConfig->Email());
  if (Dialog.ShowModal() == TModalResult::mrOk) {
    SetUserEmail(Dialog.EditEmail.Text());
    FSignalingManager->SignInWithEmailAndPassword(Dialog.EditEmail.Text(), Dialog.EditPassword.Text());
  }
}

void TfrmKvaAgent3::DoOnConnectionStateChanged(TKvaSignalingManager* Sender) {
  MainThread().Queue(this, [this] { DoOnConnectionStateChangedSync(); });
}

void TfrmKvaAgent3::ButtonNewSessionClick(TControl* Sender) {
  if (FDrive->HasSession()) {
    CloseActiveSession();  // a new session needs a further press
    return;
  }
  FConfig->SetLastTrack(EditTrack->Text());
  FConfig->SetLastCar(EditCar->Text());
  SaveConfig();
  StartNewSession();
}

void TfrmKvaAgent3::StartNewSession() {
  CloseActiveSession();
  if (!FDrive->StartNewSession(EditTrack->Text(), EditCar->Text(), "KVAAgent.exe/" + FVersionStr)) return;
  FDriveShownFrames = 0;
  FSessionEnded = false;
  ButtonNewSession->SetText("Close Session");
  // The session's track and car; keys typed during the drive are driving, not text.
  EditTrack->SetEnabled(false);
  EditCar->SetEnabled(false);
  StateChanged();
}

void TfrmKvaAgent3::CloseActiveSession() {
  if (FDrive->HasSession()) {
    FSessionEnded = true;
    FCarOffRoad = false;
    FRumbleCues.Reset();
    Rumble(std::chrono::milliseconds(0));
    FGameController->SetCentring(0);
    // The figures were the drive's: none look live once it has ended.
    FFigures->DriveEnded();
  }
  FDrive->CloseActiveSession();
  ButtonNewSession->SetEnabled(true);
  ButtonNewSession->SetText("New Session");
  EditTrack->SetEnabled(true);
  EditCar->SetEnabled(true);
  StateChanged();
}

void TfrmKvaAgent3::DoOnConnectionStateChangedSync() {
  if (FSignalingManager->ConnectionState() == TKvaConnectionState::CONNECTED && !FDrive->HasSession()) {
    ButtonNewSession->SetEnabled(true);
    UpdateCaption();
  }
  if (SignedIn()) ButtonSignin->SetText("Sign out");
  StateChanged();
}

void TfrmKvaAgent3::DoOnRefreshTokenChanged(TKvaSignalingManager* Sender) {
  // Stored on the UI thread, where a sign-out runs too: the token read there is the one held
  // then, none after a sign-out, so a refresh answered meanwhile cannot write its token back.
  MainThread().Queue(this, [this] {
    const std::string Token = FSignalingManager->RefreshToken();
    if (Token.empty()) return;
    FConfig->SetEmail(UserEmail());
    FConfig->SetToken(Token);
    SaveConfig();
  });
}

bool TfrmKvaAgent3::SaveConfig() {
  std::string Why;
  try {
    FConfig->SaveToFile("");
  } catch (const std::exception& E) {
    Why = E.what();
  }
  const std::string Problem = Why.empty() ? "" : "configuration not saved: " + Why;
  {
    std::lock_guard Lock(FConfigProblemLock);
    if (Problem == FConfigProblem) return Why.empty();
    FConfigProblem = Problem;
  }
  if (!Why.empty()) Log("TfrmKvaAgent3", "Cannot save the configuration: " + Why);
  StateChanged();
  return Why.empty();
}

}  // namespace kva
