#include "Form3D.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "backends/imgui_impl_opengl3.h"
#include "backends/imgui_impl_sdl.h"
#include "imgui.h"
#include "platform/Application.h"
#include "platform/MainThread.h"
#include "stb_image_write.h"

namespace kva {

namespace {

[[noreturn]] void RaiseSdlError(const char* AWhat) { throw std::runtime_error(std::string(AWhat) + ": " + SDL_GetError()); }

// The display's own scale, its DPI over the 96 a design size is drawn for, in the steps the
// controls scale by: a window opened at that many times its design size reads as designed on a
// dense screen.
float DisplayScale() {
  float Dpi = 0;
  if (SDL_GetDisplayDPI(0, nullptr, &Dpi, nullptr) != 0 || !(Dpi > 0)) return 1;
  return std::clamp(std::floor(Dpi / 96 / TForm3D::UiScaleStep) * TForm3D::UiScaleStep, 1.0f, TForm3D::MaxUiScale);
}

}  // namespace

TForm3D::TForm3D(std::string ACaption, int AClientWidth, int AClientHeight)
    : FCaption(std::move(ACaption)), FDesignWidth(AClientWidth), FDesignHeight(AClientHeight) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  const float Scale = DisplayScale();
  const int Width = static_cast<int>(static_cast<float>(AClientWidth) * Scale);
  const int Height = static_cast<int>(static_cast<float>(AClientHeight) * Scale);
  FWindow = SDL_CreateWindow(FCaption.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, Width, Height,
                             SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  if (!FWindow) RaiseSdlError("Cannot create the window");
  FGLContext = SDL_GL_CreateContext(FWindow);
  if (!FGLContext) {
    SDL_DestroyWindow(FWindow);
    RaiseSdlError("Cannot create the OpenGL 3.3 context");
  }
  SDL_GL_MakeCurrent(FWindow, FGLContext);
  SDL_GL_SetSwapInterval(0);  // never wait for the display: the render handler paces redraws

  IMGUI_CHECKVERSION();
  FImGui = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui_ImplSDL2_InitForOpenGL(FWindow, FGLContext);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  FContext = std::make_unique<TGLContext3D>();
  FContext->SetSize(Width, Height);
}

TForm3D::~TForm3D() {
  MainThread().Withdraw(this);
  FContext.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext(FImGui);
  SDL_GL_DeleteContext(FGLContext);
  SDL_DestroyWindow(FWindow);
}

TForm3D::TPlace TForm3D::Place() const {
  if (Fullscreen()) {
    TPlace Place = FWindowedPlace;
    Place.Fullscreen = true;
    return Place;
  }
  TPlace Place;
  SDL_GetWindowPosition(FWindow, &Place.Left, &Place.Top);
  SDL_GetWindowSize(FWindow, &Place.Width, &Place.Height);
  return Place;
}

void TForm3D::SetPlace(const TPlace& APlace) {
  if (APlace.Width > 0 && APlace.Height > 0) {
    // Kept within the display its top left lies on; a display that is gone leaves the window
    // where the desktop puts it.
    const SDL_Point Corner{APlace.Left, APlace.Top};
    int Display = -1;
    for (int Index = 0; Index < SDL_GetNumVideoDisplays(); ++Index) {
      SDL_Rect Bounds;
      if (SDL_GetDisplayUsableBounds(Index, &Bounds) == 0 && SDL_PointInRect(&Corner, &Bounds)) Display = Index;
    }
    SDL_Rect Bounds{0, 0, APlace.Width, APlace.Height};
    if (Display >= 0) SDL_GetDisplayUsableBounds(Display, &Bounds);
    SDL_SetWindowSize(FWindow, std::min(APlace.Width, Bounds.w), std::min(APlace.Height, Bounds.h));
    if (Display >= 0) SDL_SetWindowPosition(FWindow, APlace.Left, APlace.Top);
  }
  SetFullscreen(APlace.Fullscreen);
}

bool TForm3D::Fullscreen() const { return (SDL_GetWindowFlags(FWindow) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }

void TForm3D::SetFullscreen(bool AFullscreen) {
  if (AFullscreen == Fullscreen()) return;
  if (AFullscreen) FWindowedPlace = Place();
  SDL_SetWindowFullscreen(FWindow, AFullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  Invalidate();
}

void TForm3D::Create() {
  if (FCreated) return;
  FCreated = true;
  FOnCreate(this);
}

void TForm3D::Show() {
  SDL_ShowWindow(FWindow);
  Invalidate();
  if (FShown) return;
  FShown = true;
  FOnShow(this);
}

void TForm3D::Destroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  FOnDestroy(this);
}

void TForm3D::InvalidateFromAnyThread() {
  MainThread().Queue(this, [this] { Invalidate(); });
}

void TForm3D::SetCaption(std::string ACaption) {
  FCaption = std::move(ACaption);
  SDL_SetWindowTitle(FWindow, FCaption.c_str());
}

SDL_Point TForm3D::DrawableSize() const {
  SDL_Point Size{0, 0};
  SDL_GL_GetDrawableSize(FWindow, &Size.x, &Size.y);
  return Size;
}

TLayer3D& TForm3D::AddLayer(std::string AName, float AHeight) {
  FLayers.push_back(std::make_unique<TLayer3D>(std::move(AName), AHeight));
  return *FLayers.back();
}

void TForm3D::AddOverlay(IOverlay* AOverlay) { FOverlays.push_back(AOverlay); }

void TForm3D::RemoveOverlay(IOverlay* AOverlay) { std::erase(FOverlays, AOverlay); }

void TForm3D::SetKeyboardNavigation(bool AOn) {
  ImGuiIO& IO = ImGui::GetIO();
  if (AOn) {
    IO.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  } else {
    IO.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  }
}

bool TForm3D::TypingInAControl() const { return ImGui::GetIO().WantTextInput; }

void TForm3D::FeedControls(const SDL_Event& AEvent) {
  // The controls read the keys' state once a redraw: a key that went down since the last one
  // keeps its release (and what came after it, in order) for the redraw after.
  const bool ReleasedTooSoon =
      AEvent.type == SDL_KEYUP && std::find(FKeysDownThisFrame.begin(), FKeysDownThisFrame.end(),
                                            AEvent.key.keysym.scancode) != FKeysDownThisFrame.end();
  if (!FHeldBack.empty() || ReleasedTooSoon) {
    FHeldBack.push_back(AEvent);
    return;
  }
  if (AEvent.type == SDL_KEYDOWN) FKeysDownThisFrame.push_back(AEvent.key.keysym.scancode);
  if (AEvent.type == SDL_MOUSEMOTION && FUiScale != 1) {
    // The pointer in the design coordinates the controls are laid out in.
    SDL_Event Scaled = AEvent;
    Scaled.motion.x = static_cast<Sint32>(static_cast<float>(AEvent.motion.x) / FUiScale);
    Scaled.motion.y = static_cast<Sint32>(static_cast<float>(AEvent.motion.y) / FUiScale);
    ImGui_ImplSDL2_ProcessEvent(&Scaled);
    return;
  }
  ImGui_ImplSDL2_ProcessEvent(&AEvent);
}

namespace {

// A wheel's or a pad's event, or a wake-up for input.
bool DeviceInput(uint32_t AType) {
  return (AType >= SDL_JOYAXISMOTION && AType < SDL_FINGERDOWN) || AType == TApplication::InputWakeUpEvent();
}

// Input events, in the ranges SDL numbers them: the keys, the wheels' and pads', the wake-ups.
std::vector<std::pair<uint32_t, uint32_t>> InputRanges() {
  return {{SDL_KEYDOWN, SDL_KEYUP},
          {SDL_JOYAXISMOTION, SDL_FINGERDOWN - 1},
          {TApplication::InputWakeUpEvent(), TApplication::InputWakeUpEvent()}};
}

bool InputWaiting() {
  for (const auto& [First, Last] : InputRanges()) {
    if (First != 0 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, First, Last) > 0) return true;
  }
  return false;
}

}  // namespace

void TForm3D::HandleEvent(const SDL_Event& AEvent) {
  const bool Input = DeviceInput(AEvent.type) || AEvent.type == SDL_KEYDOWN || AEvent.type == SDL_KEYUP;
  HandleOneEvent(AEvent);
  // A burst of input (a pad's axes moving together, keys typed at once) is one OnInput.
  if (Input && !InputWaiting()) FOnInput(this);
}

void TForm3D::HandleOneEvent(const SDL_Event& AEvent) {
  if (DeviceInput(AEvent.type)) return;
  FeedControls(AEvent);
  if ((AEvent.type == SDL_KEYDOWN || AEvent.type == SDL_KEYUP) && AEvent.key.windowID == SDL_GetWindowID(FWindow)) {
    FOnKey(this, AEvent.key);
  }
  switch (AEvent.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      // The controls answer input a frame or two later (hover, a click's release, focus).
      FSettlingRedraws = 2;
      Invalidate();
      break;
    default:
      break;
  }
  if (AEvent.type == SDL_WINDOWEVENT && AEvent.window.windowID == SDL_GetWindowID(FWindow)) {
    if (AEvent.window.event == SDL_WINDOWEVENT_CLOSE) Close();
    if (AEvent.window.event == SDL_WINDOWEVENT_EXPOSED || AEvent.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
      Invalidate();
    }
  }
}

void TForm3D::Redraw() {
  FInvalidated = false;
  ++FRedrawCount;
  SDL_GL_MakeCurrent(FWindow, FGLContext);
  const SDL_Point Size = DrawableSize();  // asked once per redraw
  FContext->SetSize(Size.x, Size.y);
  glViewport(0, 0, FContext->Width(), FContext->Height());
  glClearColor(0.06f, 0.07f, 0.08f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);

  ScaleForWindowSize();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // ImGui lays out in design coordinates and draws them UiScale times larger.
  ImGuiIO& IO = ImGui::GetIO();
  IO.DisplaySize = ImVec2(IO.DisplaySize.x / FUiScale, IO.DisplaySize.y / FUiScale);
  IO.DisplayFramebufferScale = ImVec2(IO.DisplayFramebufferScale.x * FUiScale, IO.DisplayFramebufferScale.y * FUiScale);
  ImGui::NewFrame();
  FOnRender(this, *FContext);
  HandleWaitingInput();  // what came while the picture was converted
  DrawOverlay();
  ImGui::Render();
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (FCaptureRequested) {
    FCaptureRequested = false;
    CaptureBackBuffer();
  }
  HandleInputWhileRendering();
  SDL_GL_SwapWindow(FWindow);
  FOnPresented(this);

  // The controls have seen this redraw's keys: what was held back goes to them now.
  FKeysDownThisFrame.clear();
  std::vector<SDL_Event> HeldBack;
  HeldBack.swap(FHeldBack);
  for (const SDL_Event& Event : HeldBack) FeedControls(Event);
  if (!FHeldBack.empty() || !HeldBack.empty()) Invalidate();
  if (FSettlingRedraws > 0) {
    --FSettlingRedraws;
    Invalidate();
  }

  // What the user did while this frame was drawn runs now, outside the drawing.
  std::vector<std::function<void()>> Actions;
  Actions.swap(FPostedActions);
  for (auto& Action : Actions) Action();
}

float TForm3D::UiScaleFor(int AWidth, int AHeight, int ADesignWidth, int ADesignHeight) {
  const float Fit = std::min(static_cast<float>(AWidth) / static_cast<float>(ADesignWidth),
                             static_cast<float>(AHeight) / static_cast<float>(ADesignHeight));
  return std::clamp(std::floor(Fit / UiScaleStep) * UiScaleStep, 1.0f, MaxUiScale);
}

void TForm3D::ScaleForWindowSize() {
  int Width = 0, Height = 0;
  SDL_GetWindowSize(FWindow, &Width, &Height);
  const float Scale = UiScaleFor(Width, Height, FDesignWidth, FDesignHeight);
  ImGuiIO& IO = ImGui::GetIO();
  if (Scale == FUiScale) return;
  FUiScale = Scale;
  // ImGui's own font rasterised at the pixels it will take, and laid out at its design size.
  IO.Fonts->Clear();
  ImFontConfig Font;
  Font.SizePixels = 13.0f * Scale;
  IO.Fonts->AddFontDefault(&Font);
  IO.FontGlobalScale = 1.0f / Scale;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void TForm3D::HandleInputWhileRendering() {
  // A software renderer takes milliseconds to draw what was queued, on threads of its own: the
  // keys, the devices' events and the wake-ups for input that come meanwhile are handled now,
  // other events after the redraw.
  GLsync Drawn = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  constexpr GLuint64 PollNs = 200'000;
  while (Drawn) {
    const GLenum Status = glClientWaitSync(Drawn, 0, PollNs);
    if (Status != GL_TIMEOUT_EXPIRED) break;
    HandleWaitingInput();
  }
  if (Drawn) glDeleteSync(Drawn);
}

void TForm3D::HandleWaitingInput() {
  SDL_PumpEvents();
  bool Handled = false;
  for (const auto& [First, Last] : InputRanges()) {
    SDL_Event Event;
    while (First != 0 && SDL_PeepEvents(&Event, 1, SDL_GETEVENT, First, Last) == 1) {
      HandleOneEvent(Event);
      Handled = true;
    }
  }
  if (Handled) FOnInput(this);
}

void TForm3D::DrawOverlay() {
  const ImVec2 Size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("##form", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  TDrawContext Context;
  Context.ParentWidth = Size.x;
  Context.ParentHeight = Size.y;
  Context.Scale = FUiScale;
  Context.PostedActions = &FPostedActions;
  for (const auto& Layer : FLayers) Layer->Draw(Context);
  for (IOverlay* Overlay : FOverlays) Overlay->DrawOverlay(Context);
  ImGui::End();
}

std::vector<uint8_t> TForm3D::ReadPixels() {
  // The front buffer is not kept after presenting, so the pixels come from a redraw's back
  // buffer just before it is presented.
  FCapture.clear();
  FCaptureRequested = true;
  Redraw();
  return std::move(FCapture);
}

void TForm3D::CaptureBackBuffer() {
  const int Width = FContext->Width(), Height = FContext->Height();
  FCapture.resize(static_cast<size_t>(Width) * Height * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, Width, Height, GL_RGBA, GL_UNSIGNED_BYTE, FCapture.data());
  // The window has no meaningful alpha: the picture is opaque.
  for (size_t I = 3; I < FCapture.size(); I += 4) FCapture[I] = 255;
  // GL's rows run bottom to top.
  const size_t Row = static_cast<size_t>(Width) * 4;
  for (int Y = 0; Y < Height / 2; ++Y) {
    std::swap_ranges(FCapture.begin() + Y * Row, FCapture.begin() + (Y + 1) * Row,
                     FCapture.begin() + (Height - 1 - Y) * Row);
  }
}

bool TForm3D::SaveScreenshot(const std::string& AFileName) {
  const std::vector<uint8_t> Pixels = ReadPixels();
  return stbi_write_png(AFileName.c_str(), FContext->Width(), FContext->Height(), 4, Pixels.data(),
                        FContext->Width() * 4) != 0;
}

}  // namespace kva
