// The window as a driver meets it on a desktop: on a display of its own with a window manager
// (Xvfb and openbox, started here), the installed agent opens, F11 fills the screen and brings
// it back, and the window comes back where and as it was left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "TestUtil.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status
#undef Bool

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kva::test::TChildProcess;

bool Within(std::chrono::milliseconds ATimeout, const std::function<bool()>& APredicate) {
  const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Windows come and go while the test walks the tree (the manager's frames, the agent's window as
// it opens and closes): reading one that has just gone is no fault of the agent. Xlib's own
// handler would end the test's process and leave its X server and the agent running.
int OtherXErrors = 0;
int IgnoreGoneWindows(Display*, XErrorEvent* AError) {
  if (AError->error_code != BadWindow && AError->error_code != BadDrawable) ++OtherXErrors;
  return 0;
}

// The top-level client window whose name starts with APrefix, if one is mapped.
std::optional<Window> FindWindow(Display* ADisplay, Window AParent, const std::string& APrefix) {
  Window Root, Parent, *Children = nullptr;
  unsigned Count = 0;
  if (!XQueryTree(ADisplay, AParent, &Root, &Parent, &Children, &Count)) return std::nullopt;
  std::optional<Window> Found;
  for (unsigned I = 0; I < Count && !Found; ++I) {
    char* Name = nullptr;
    XWindowAttributes Attributes;
    if (XFetchName(ADisplay, Children[I], &Name) && Name) {
      if (std::string(Name).starts_with(APrefix) && XGetWindowAttributes(ADisplay, Children[I], &Attributes) &&
          Attributes.map_state == IsViewable) {
        Found = Children[I];
      }
      XFree(Name);
    }
    if (!Found) Found = FindWindow(ADisplay, Children[I], APrefix);
  }
  if (Children) XFree(Children);
  return Found;
}

struct TSize {
  int Width = 0, Height = 0;
  bool operator==(const TSize&) const = default;
};

class WindowPlaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::access("/usr/bin/openbox", X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0) {
      GTEST_SKIP() << "needs Xvfb and openbox (scripts/install-deps.sh brings them)";
    }
    int Number = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(Number)) || fs::exists("/tmp/.X" + std::to_string(Number) + "-lock")) {
      ++Number;
    }
    Name = ":" + std::to_string(Number);
    Server = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", Name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    ASSERT_TRUE(Within(10s, [&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(Number)); }));
    ASSERT_TRUE(Within(10s, [&] { return (X = XOpenDisplay(Name.c_str())) != nullptr; }));
    XSetErrorHandler(IgnoreGoneWindows);
    OtherXErrors = 0;
    Manager = std::make_unique<TChildProcess>(std::vector<std::string>{"/usr/bin/openbox"},
                                              std::vector<std::string>{"DISPLAY=" + Name});
    // The manager has taken the screen once it names itself on the root window.
    const Atom Check = XInternAtom(X, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(Within(10s, [&] {
      Atom Type;
      int Format;
      unsigned long Items = 0, After;
      unsigned char* Data = nullptr;
      XGetWindowProperty(X, DefaultRootWindow(X), Check, 0, 1, False, XA_WINDOW, &Type, &Format, &Items, &After, &Data);
      if (Data) XFree(Data);
      return Items > 0;
    }));
    // The installed program: its configuration in the home folder.
    fs::create_directories(Dir.Path() / "bin");
    Program = (Dir.Path() / "bin" / "KVAAgent").string();
    fs::copy_file(KVA_AGENT_EXECUTABLE, Program);
  }

  void TearDown() override {
    EXPECT_EQ(OtherXErrors, 0) << "X errors other than a window gone while it was read";
    Agent.reset();
    if (X) XCloseDisplay(X);
    Manager.reset();
    Server.reset();
  }

  // Starts the agent and waits for its window.
  void Open() {
    Agent = std::make_unique<TChildProcess>(
        std::vector<std::string>{Program},
        std::vector<std::string>{"DISPLAY=" + Name, "HOME=" + Dir.File("home"), "KVA_QUEUE_HOST=http://127.0.0.1:9",
                                 "KVA_WEB_API_KEY=WindowPlaceTestKey"});
    ASSERT_TRUE(Within(20s, [&] { return (Client = FindWindow(X, DefaultRootWindow(X), "Kelvara Agent")).has_value(); }));
    ASSERT_TRUE(Within(5s, [&] { return Size().Width > 0; }));
  }

  // Closes the window as its close button does, and waits for the program to end.
  void Close() {
    XEvent Event{};
    Event.xclient.type = ClientMessage;
    Event.xclient.window = *Client;
    Event.xclient.message_type = XInternAtom(X, "WM_PROTOCOLS", False);
    Event.xclient.format = 32;
    Event.xclient.data.l[0] = static_cast<long>(XInternAtom(X, "WM_DELETE_WINDOW", False));
    Event.xclient.data.l[1] = CurrentTime;
    XSendEvent(X, *Client, False, NoEventMask, &Event);
    XFlush(X);
    ASSERT_TRUE(Within(10s, [&] { return !Agent->Running(); }));
    Agent.reset();
  }

  TSize Size() {
    XWindowAttributes Attributes;
    if (!XGetWindowAttributes(X, *Client, &Attributes)) return {};
    return {Attributes.width, Attributes.height};
  }

  void Press(KeySym AKey) {
    XSetInputFocus(X, *Client, RevertToParent, CurrentTime);
    const KeyCode Code = XKeysymToKeycode(X, AKey);
    XTestFakeKeyEvent(X, Code, True, CurrentTime);
    XTestFakeKeyEvent(X, Code, False, CurrentTime);
    XFlush(X);
  }

  nlohmann::json Saved() {
    return nlohmann::json::parse(kva::test::ReadFileBytes(Dir.File("home/.config/kvaagent/KVAAgent.cfg")), nullptr, false);
  }

  kva::test::TTempDir Dir;
  std::string Name, Program;
  std::unique_ptr<TChildProcess> Server, Manager, Agent;
  Display* X = nullptr;
  std::optional<Window> Client;
};

TEST_F(WindowPlaceTest, F11FillsTheScreenAndTheWindowComesBackAsItWasLeft) {
  Open();
  EXPECT_EQ(Size(), (TSize{591, 480})) << "the design size the first time";
  Press(XK_F11);
  EXPECT_TRUE(Within(5s, [&] { return Size() == TSize{1280, 1024}; })) << Size().Width << "x" << Size().Height;
  Press(XK_F11);
  EXPECT_TRUE(Within(5s, [&] { return Size() == TSize{591, 480}; })) << Size().Width << "x" << Size().Height;

  // Moved and made larger by the driver, then closed: it opens there again, that size.
  XMoveResizeWindow(X, *Client, 200, 150, 800, 600);
  XFlush(X);
  ASSERT_TRUE(Within(5s, [&] { return Size() == TSize{800, 600}; }));
  Close();
  const nlohmann::json Place = Saved();
  ASSERT_TRUE(Place.is_object());
  EXPECT_EQ(Place["windowWidth"], 800);
  EXPECT_EQ(Place["windowHeight"], 600);
  EXPECT_EQ(Place["windowFullscreen"], false);
  Open();
  EXPECT_EQ(Size(), (TSize{800, 600}));

  // Left filling the screen: it opens so, and F11 brings it to its own place.
  Press(XK_F11);
  ASSERT_TRUE(Within(5s, [&] { return Size() == TSize{1280, 1024}; }));
  Close();
  EXPECT_EQ(Saved()["windowFullscreen"], true);
  EXPECT_EQ(Saved()["windowWidth"], 800) << "the place it comes back to";
  Open();
  EXPECT_TRUE(Within(5s, [&] { return Size() == TSize{1280, 1024}; })) << Size().Width << "x" << Size().Height;
  Press(XK_F11);
  EXPECT_TRUE(Within(5s, [&] { return Size() == TSize{800, 600}; })) << Size().Width << "x" << Size().Height;
  Close();
}

}  // namespace
