#include "ScreenMeter.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "sim/PictureCode.h"

// Last: X11's macros (None, Status) would rename the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace kva::bench {

using namespace std::chrono_literals;

namespace {

// A window that goes while the tree is read (a browser's popup, a window manager's frame) is
// skipped; Xlib's own handler would end the benchmark.
int IgnoreGoneWindows(Display*, XErrorEvent* AError) {
  if (AError->error_code != BadWindow) std::fprintf(stderr, "X error %d\n", AError->error_code);
  return 0;
}

}  // namespace

std::optional<TWindowPlace> LargestWindow(Display* ADisplay) {
  XSetErrorHandler(IgnoreGoneWindows);
  Window Root = DefaultRootWindow(ADisplay), Parent, *Children = nullptr;
  unsigned Count = 0;
  if (!XQueryTree(ADisplay, Root, &Root, &Parent, &Children, &Count)) return std::nullopt;
  std::optional<TWindowPlace> Largest;
  for (unsigned Index = 0; Index < Count; ++Index) {
    XWindowAttributes Attributes;
    if (!XGetWindowAttributes(ADisplay, Children[Index], &Attributes) || Attributes.map_state != IsViewable) continue;
    if (Largest && Attributes.width * Attributes.height <= Largest->Width * Largest->Height) continue;
    Largest = TWindowPlace{Children[Index], Attributes.x, Attributes.y, Attributes.width, Attributes.height};
  }
  if (Children) XFree(Children);
  return Largest;
}

namespace {

// Rows of the root window grabbed into shared memory.
class TStrip {
public:
  TStrip(Display* ADisplay, int AWidth, int ARows) : FDisplay(ADisplay) {
    FImage = XShmCreateImage(ADisplay, DefaultVisual(ADisplay, 0), DefaultDepth(ADisplay, 0), ZPixmap, nullptr,
                             &FSegment, AWidth, ARows);
    FSegment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(FImage->bytes_per_line) * ARows, IPC_CREAT | 0600);
    FSegment.shmaddr = FImage->data = static_cast<char*>(shmat(FSegment.shmid, nullptr, 0));
    FSegment.readOnly = False;
    XShmAttach(ADisplay, &FSegment);
    XSync(ADisplay, False);
    shmctl(FSegment.shmid, IPC_RMID, nullptr);
  }
  ~TStrip() {
    XShmDetach(FDisplay, &FSegment);
    XDestroyImage(FImage);
    shmdt(FSegment.shmaddr);
  }
  TStrip(const TStrip&) = delete;
  TStrip& operator=(const TStrip&) = delete;

  void Grab(int ALeft, int ATop) { XShmGetImage(FDisplay, DefaultRootWindow(FDisplay), FImage, ALeft, ATop, AllPlanes); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(FImage->data); }
  int Stride() const { return FImage->bytes_per_line; }
  size_t Hash() const {
    return std::hash<std::string_view>()(std::string_view(FImage->data, static_cast<size_t>(Stride()) * FImage->height));
  }

private:
  Display* FDisplay;
  XShmSegmentInfo FSegment{};
  XImage* FImage;
};

}  // namespace

TScreenMeter::TScreenMeter() {
  FDisplay = XOpenDisplay(nullptr);
  if (!FDisplay) throw std::runtime_error("no X display (run under xvfb-run)");
  if (!XShmQueryExtension(FDisplay)) {
    XCloseDisplay(FDisplay);
    throw std::runtime_error("the X server has no MIT-SHM");
  }
}

TScreenMeter::~TScreenMeter() {
  Stop();
  XCloseDisplay(FDisplay);
}

void TScreenMeter::Start(const TRectF& APicture, bool ABottom) {
  Stop();
  {
    std::lock_guard Guard(FLock);
    FSeen.clear();
  }
  FRunning = true;
  FThread = std::thread([this, APicture, ABottom] { Grab(APicture, ABottom); });
}

void TScreenMeter::Stop() {
  FRunning = false;
  if (FThread.joinable()) FThread.join();
}

std::vector<TSeenPicture> TScreenMeter::Seen() {
  std::lock_guard Guard(FLock);
  return FSeen;
}

void TScreenMeter::Grab(TRectF APicture, bool ABottom) {
  Display* Grabber = XOpenDisplay(nullptr);
  if (!Grabber) return;
  const int Width = static_cast<int>(APicture.Width());
  const int CodeRows = sim::PictureCodeHeight(static_cast<int>(APicture.Height())) + 2;
  const int Left = static_cast<int>(APicture.Left), Top = static_cast<int>(APicture.Top);
  const int BottomTop = static_cast<int>(APicture.Bottom) - CodeRows;
  {
    TStrip TopStrip(Grabber, Width, CodeRows), BottomStrip(Grabber, Width, CodeRows);
    std::optional<size_t> Last;
    while (FRunning) {
      TopStrip.Grab(Left, Top);
      const auto Now = std::chrono::steady_clock::now();
      const auto NowWall = std::chrono::system_clock::now();
      size_t Hash = TopStrip.Hash();
      if (ABottom) {
        // The two strips are two requests: a picture put on the screen between them would pair
        // one picture's top with another's bottom. The top grabbed again tells.
        BottomStrip.Grab(Left, BottomTop);
        TopStrip.Grab(Left, Top);
        if (TopStrip.Hash() != Hash) continue;
        Hash ^= BottomStrip.Hash() * 31;
      }
      if (Hash != Last) {
        Last = Hash;
        // 32 bits a pixel, blue first: the code's cells are black or white, so the order is moot.
        TSeenPicture Seen{Now, NowWall, {}, {}};
        if (const auto Code = sim::ReadPictureCode(TopStrip.Data(), TopStrip.Stride(), 0, 0, static_cast<float>(Width),
                                                   APicture.Height())) {
          Seen.Top = Code->Frame;
          Seen.Packet = Code->Packet;
        }
        // The bottom code's bands end at the picture's last row.
        const float BottomBands = static_cast<float>(CodeRows) - static_cast<float>(sim::PictureCodeHeight(static_cast<int>(APicture.Height())));
        if (ABottom) {
          if (const auto Code = sim::ReadPictureCode(BottomStrip.Data(), BottomStrip.Stride(), 0, BottomBands,
                                                     static_cast<float>(Width), APicture.Height())) {
            Seen.Bottom = Code->Frame;
          }
        }
        // The top code alone: only a new frame number counts, as a picture.
        const bool New = ABottom || (Seen.Top && (FSeen.empty() || FSeen.back().Top != Seen.Top));
        if (New) {
          std::lock_guard Guard(FLock);
          FSeen.push_back(Seen);
        }
      }
      std::this_thread::sleep_for(1500us);
    }
  }
  XCloseDisplay(Grabber);
}

}  // namespace kva::bench
