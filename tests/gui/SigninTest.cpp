#include <gtest/gtest.h>

#include "GuiTest.h"
#include "TestUtil.h"
#include "agent/frmKvaAgent3.h"
#include "platform/MainThread.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";

class SigninTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (IsSkipped()) return;
    Simulator.Start(0);
    // The tests type by pushing events into this program's own queue. Other test programs
    // share the virtual display and take its focus now and then, and the UI forgets the keys
    // held down when its window loses the focus: the focus changes are kept from it here.
    SDL_SetEventFilter(DropFocusChanges, nullptr);
  }

  void TearDown() override {
    SDL_SetEventFilter(nullptr, nullptr);
    GuiTest::TearDown();
  }

  static int SDLCALL DropFocusChanges(void*, SDL_Event* AEvent) {
    return !(AEvent->type == SDL_WINDOWEVENT && (AEvent->window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
                                                 AEvent->window.event == SDL_WINDOWEVENT_FOCUS_LOST));
  }

  // Runs the sign-in dialog until it closes; false when it did not close by itself. A dialog
  // that missed its keys would wait for ever: the window is closed after a while instead.
  bool RunSigninDialog(TfrmKvaAgent3& AForm) {
    MainThread().QueueDelayed(this, 30000, [&AForm] { AForm.Close(); });
    AForm.ButtonSigninClick(AForm.ButtonSignin);
    MainThread().Withdraw(this);
    return !AForm.Closing();
  }

  std::unique_ptr<TfrmKvaAgent3> NewForm() {
    const std::string Base = Simulator.BaseUrl();
    auto Form = std::make_unique<TfrmKvaAgent3>(
        *Application, TAgentOptions{Dir.File("KVAAgent.cfg"), {Base, Base, Base, Base + "/db/", "", ApiKey}});
    Application->SetMainForm(Form.get());
    return Form;
  }

  static bool StartsWith(const std::string& AText, const std::string& APrefix) { return AText.rfind(APrefix, 0) == 0; }

  TTempDir Dir;
  sim::TTrackSimulator Simulator{{.ApiKey = ApiKey}};
};

// Keys and text as the user types them, each a step of its own: a key goes down in one step
// and up in a later one.
using TStep = std::function<void()>;

TStep Typed(const char* AText) {
  return [AText] {
    SDL_Event Event{};
    Event.type = SDL_TEXTINPUT;
    std::strncpy(Event.text.text, AText, sizeof Event.text.text - 1);
    SDL_PushEvent(&Event);
  };
}

TStep Key(Uint32 AType, SDL_Scancode AScancode, SDL_Keycode AKey) {
  return [=] {
    SDL_Event Event{};
    Event.type = AType;
    Event.key.state = AType == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    Event.key.keysym.scancode = AScancode;
    Event.key.keysym.sym = AKey;
    SDL_PushEvent(&Event);
  };
}

// Types the steps into the window one after another, each once the window has drawn a few
// frames since the one before. The UI takes a key in one frame and its effect (the focus moving
// to the next box) in the next ones; counting frames rather than time keeps the keys apart on a
// machine too loaded to draw more than a frame or two a second.
class TTypingBetweenFrames : public std::enable_shared_from_this<TTypingBetweenFrames> {
public:
  TTypingBetweenFrames(const TForm3D& AForm, std::vector<TStep> ASteps)
      : FForm(AForm), FSteps(std::move(ASteps)), FDueAtRedraw(AForm.RedrawCount() + FramesBetweenSteps) {}

  void Poll() {
    if (FForm.RedrawCount() >= FDueAtRedraw) {
      FSteps[FNext++]();
      FDueAtRedraw = FForm.RedrawCount() + FramesBetweenSteps;
    }
    if (FNext < FSteps.size()) {
      MainThread().QueueDelayed(&FForm, 10, [Self = shared_from_this()] { Self->Poll(); });
    }
  }

private:
  static constexpr uint64_t FramesBetweenSteps = 4;
  const TForm3D& FForm;
  std::vector<TStep> FSteps;
  size_t FNext = 0;
  uint64_t FDueAtRedraw;
};

void TypeBetweenFrames(const TForm3D& AForm, std::vector<TStep> ASteps) {
  std::make_shared<TTypingBetweenFrames>(AForm, std::move(ASteps))->Poll();
}

TEST_F(SigninTest, AStoredRefreshTokenSignsInAtStartAndSigningOutDisconnects) {
  const std::string Token = Simulator.Identity().IssueRefreshToken(sim::DemoEmail);
  WriteFileBytes(Dir.File("KVAAgent.cfg"),
                 nlohmann::json{{"token", Token}, {"email", sim::DemoEmail}}.dump());
  auto Form = NewForm();
  EXPECT_EQ(Form->Caption(), "Kelvara Agent v3.0.0.0");
  Form->Show();
  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign out");
  EXPECT_TRUE(Form->ButtonNewSession->Enabled());
  EXPECT_EQ(Form->Caption(), std::string("Kelvara Agent v3.0.0.0 - ") + sim::DemoEmail);
  EXPECT_EQ(Simulator.RequestsTo("/v1/token").size(), 1u);

  Form->ButtonSignin->Click();
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign in");
  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "DISCONNECTING; "); })) << Form->Label1->Text();
  EXPECT_EQ(Form->Config().Token(), "");
  EXPECT_NE(ReadFileBytes(Dir.File("KVAAgent.cfg")).find(Token), std::string::npos)
      << "the token leaves the file only with the next save";
  EXPECT_EQ(Form->Caption(), std::string("Kelvara Agent v3.0.0.0 - ") + sim::DemoEmail) << "the address stays";
}

TEST_F(SigninTest, TheDialogSignsInWithTheDemoAccount) {
  WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"email", sim::DemoEmail}}.dump());
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] { return Form->RedrawCount() > 2; });

  // The dialog opens with the e-mail filled in and the focus in the password box: typing the
  // password and pressing Enter signs in.
  TypeBetweenFrames(*Form, {Typed(sim::DemoPassword), Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN),
                            Key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";

  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
  const auto SignIn = Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
  ASSERT_EQ(SignIn.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(SignIn[0].Body)["password"], sim::DemoPassword);
  EXPECT_EQ(Form->Caption(), std::string("Kelvara Agent v3.0.0.0 - ") + sim::DemoEmail);
  ASSERT_TRUE(PumpUntil([&] { return ReadFileBytes(Dir.File("KVAAgent.cfg")).find("AMf-") != std::string::npos; }))
      << "the new refresh token is saved";
  const auto Saved = nlohmann::json::parse(ReadFileBytes(Dir.File("KVAAgent.cfg")));
  EXPECT_EQ(Saved["email"], sim::DemoEmail);
  EXPECT_EQ(Saved["token"], Form->SignalingManager().RefreshToken());
}

TEST_F(SigninTest, EnterInTheEmailBoxSignsInToo) {
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] { return Form->RedrawCount() > 2; });
  // The password, then Tab to the e-mail box (the next in the focus order), the address, Enter.
  TypeBetweenFrames(*Form, {Typed(sim::DemoPassword), Key(SDL_KEYDOWN, SDL_SCANCODE_TAB, SDLK_TAB),
                            Key(SDL_KEYUP, SDL_SCANCODE_TAB, SDLK_TAB), Typed(sim::DemoEmail),
                            Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN),
                            Key(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";
  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
  const auto SignIn = Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
  ASSERT_EQ(SignIn.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(SignIn[0].Body)["email"], sim::DemoEmail);
}

TEST_F(SigninTest, EscapeCancelsTheDialog) {
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] { return Form->RedrawCount() > 2; });
  TypeBetweenFrames(*Form, {Typed("typed but cancelled"), Key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE),
                            Key(SDL_KEYUP, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";
  PumpUntil([&] { return Form->RedrawCount() > 20; });
  EXPECT_TRUE(Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword").empty());
  EXPECT_EQ(Form->SignalingManager().ConnectionState(), TKvaConnectionState::DISCONNECTED);
}

}  // namespace
