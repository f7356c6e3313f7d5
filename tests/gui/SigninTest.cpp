/*
 * Drives the agent window's sign-in against a local track simulator. A refresh token stored in the
 * configuration signs in at start, and Sign out forgets it even while the service fails or a
 * refresh answer is in flight. The modal sign-in dialog takes typed text, Enter, Tab and Escape.
 * Each test builds the form with its configuration in a temporary folder and every service pointed
 * at the simulator, then checks both the form's state and the requests the simulator recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GuiTest.h"
#include "TestUtil.h"
#include "Typing.h"
#include "agent/frmKvaAgent3.h"
#include "platform/MainThread.h"
#include "sim/TrackSimulator.h"

using namespace kva;
using namespace kva::test;
using namespace std::chrono_literals;

namespace {

// The same key configures the simulator and the form's service settings, so the form's requests
// carry the key the simulator was built with.
constexpr const char* ApiKey = "TestWebApiKey0000000000000000000000000x";

class SigninTest : public GuiTest {
protected:
  // Returns after GuiTest's skip so no simulator runs without a display. FocusChangesDropped lives
  // from here until TearDown resets it, before the application is torn down.
  void SetUp() override {
    GuiTest::SetUp();
    if (IsSkipped()) return;
    Simulator.Start(0);
    FocusChangesDropped.emplace();
  }

  void TearDown() override {
    FocusChangesDropped.reset();
    GuiTest::TearDown();
  }

  // Runs the sign-in dialog until it closes; false when it did not close by itself. A dialog
  // that missed its keys would wait for ever: the window is closed after a while instead.
  bool RunSigninDialog(TfrmKvaAgent3& AForm) {
    // The close is queued before the click because ButtonSigninClick does not return while the
    // dialog is open. Withdraw then removes it so it cannot close the form later. Closing() is
    // true only when that timer fired, which is the failure case.
    MainThread().QueueDelayed(this, 30000, [&AForm] { AForm.Close(); });
    AForm.ButtonSigninClick(AForm.ButtonSignin);
    MainThread().Withdraw(this);
    return !AForm.Closing();
  }

  std::unique_ptr<TfrmKvaAgent3> NewForm() {
    const std::string Base = Simulator.BaseUrl();
    // AllAt points the service settings at the simulator's base URL with the test key; the
    // configuration file lives in the test's temporary folder.
    auto Form = std::make_unique<TfrmKvaAgent3>(
        *Application, TAgentOptions{Dir.File("KVAAgent.cfg"), TKvaServiceSettings::AllAt(Base, ApiKey)});
    Application->SetMainForm(Form.get());
    return Form;
  }

  // rfind from position 0 can match only at the start, so this is a prefix test.
  static bool StartsWith(const std::string& AText, const std::string& APrefix) { return AText.rfind(APrefix, 0) == 0; }

  TTempDir Dir;
  sim::TTrackSimulator Simulator{{.ApiKey = ApiKey}};
  std::optional<TFocusChangesDropped> FocusChangesDropped;
};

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

  // The button's text flips at once, but the status line reaches DISCONNECTING only through the UI
  // loop, hence the pump.
  Form->ButtonSignin->Click();
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign in");
  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "DISCONNECTING; "); })) << Form->Label1->Text();
  EXPECT_EQ(Form->Config().Token(), "");
  EXPECT_EQ(ReadFileBytes(Dir.File("KVAAgent.cfg")).find(Token), std::string::npos)
      << "signing out forgets the sign-in at once: the next start does not sign in again";
  EXPECT_EQ(Form->Caption(), "Kelvara Agent v3.0.0.0") << "the address goes with the sign-in";
  EXPECT_FALSE(Form->ButtonNewSession->Enabled());
  EXPECT_EQ(Form->LabelStatus->Text(), "signed out");
}

TEST_F(SigninTest, SigningOutWhileTheServiceIsAwayForgetsTheStoredSignIn) {
  // The stored sign-in cannot be refreshed (the service answers 503): the driver is signed in
  // but offline, and "Sign out" must forget the token rather than open the sign-in dialog.
  const std::string Token = Simulator.Identity().IssueRefreshToken(sim::DemoEmail);
  WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"token", Token}, {"email", sim::DemoEmail}}.dump());
  // Makes the token endpoint answer 503, up to 100 times; an empty return means the simulator
  // accepted the fault.
  ASSERT_EQ(Simulator.InjectFault({{"endpoint", "token"}, {"status", 503}, {"count", 100}}), "");
  auto Form = NewForm();
  Form->Show();
  // Waits until the start-up refresh was tried and failed, which leaves the manager DISCONNECTED
  // while the button offers Sign out.
  ASSERT_TRUE(PumpUntil([&] { return Simulator.RequestsTo("/v1/token").size() >= 1 &&
                                     Form->SignalingManager().ConnectionState() == TKvaConnectionState::DISCONNECTED; }));
  PumpUntil([&] { return Form->ButtonSignin->Text() == "Sign out"; });
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign out");

  // A click that signs out returns at once and leaves the form open. One that opened the dialog
  // would wait for the 30 s close, which makes this false.
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the click opened the sign-in dialog instead of signing out";
  EXPECT_EQ(Form->ButtonSignin->Text(), "Sign in");
  EXPECT_EQ(Form->Config().Token(), "");
  EXPECT_EQ(ReadFileBytes(Dir.File("KVAAgent.cfg")).find(Token), std::string::npos);
}

TEST_F(SigninTest, ARefreshAnsweredAroundASignOutNeverStoresItsToken) {
  // Each refresh brings a new refresh token, and the driver signs out as its answer is being
  // handled on the service client's thread: whatever the order, no token stays in the file.
  Simulator.Identity().SetRotateRefreshTokens(true);
  auto Form = NewForm();
  Form->Show();
  for (int Round = 1; Round <= 20; ++Round) {
    Form->SignalingManager().SignInWithEmailAndPassword(sim::DemoEmail, sim::DemoPassword);
    ASSERT_TRUE(PumpUntil([&] { return Form->SignalingManager().ConnectionState() == TKvaConnectionState::CONNECTED; }))
        << "round " << Round;
    std::atomic<bool> Answered = false;
    // The callback may run on the service client's thread, hence the atomic flag.
    Form->SignalingManager().RefreshIdTokenNow([&](bool) { Answered = true; });
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    // Sign-in itself goes to verifyPassword, so the count of token requests reaches Round only
    // once this round's refresh has been sent. After 10 s the loop gives up and the round goes on.
    while (Simulator.RequestsTo("/v1/token").size() < static_cast<size_t>(Round) &&
           std::chrono::steady_clock::now() < Deadline) {
      std::this_thread::yield();
    }
    // The pause grows by 50 µs each round (50 µs in round 1, 1 ms in round 20), spreading the
    // sign-out over moments before, during and after the answer.
    std::this_thread::sleep_for(std::chrono::microseconds(Round * 50));  // around the answer
    Form->ButtonSigninClick(Form->ButtonSignin);
    // The wait is capped at 200 ms because the round goes on whether or not the callback ran. The
    // extra 20 ms lets work queued for the UI thread run before the checks.
    PumpUntil([&] { return Answered.load(); }, 200ms);
    PumpUntil([] { return false; }, 20ms);
    EXPECT_EQ(Form->Config().Token(), "") << "round " << Round;
    // The marker that the dialog test waits for as a saved refresh token must not appear in the
    // file.
    EXPECT_EQ(ReadFileBytes(Dir.File("KVAAgent.cfg")).find("AMf-"), std::string::npos) << "round " << Round;
  }
}

TEST_F(SigninTest, TheDialogSignsInWithTheDemoAccount) {
  WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"email", sim::DemoEmail}}.dump());
  auto Form = NewForm();
  Form->Show();
  // Invalidating on each pass forces redraws until more than two have happened, so the window is
  // up before any keys are sent.
  PumpUntil([&] {
    Form->Invalidate();
    return Form->RedrawCount() > 2;
  });

  // The dialog opens with the e-mail filled in and the focus in the password box: typing the
  // password and pressing Enter signs in.
  TypeBetweenFrames(*Form, {Typed(sim::DemoPassword), Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN),
                            Key(SDL_KEYUP, SDL_SCANCODE_RETURN)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";

  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
  const auto SignIn = Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
  ASSERT_EQ(SignIn.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(SignIn[0].Body)["password"], sim::DemoPassword);
  EXPECT_EQ(Form->Caption(), std::string("Kelvara Agent v3.0.0.0 - ") + sim::DemoEmail);
  // The token is written after the sign-in completes, so the file is polled rather than read once.
  ASSERT_TRUE(PumpUntil([&] { return ReadFileBytes(Dir.File("KVAAgent.cfg")).find("AMf-") != std::string::npos; }))
      << "the new refresh token is saved";
  const auto Saved = nlohmann::json::parse(ReadFileBytes(Dir.File("KVAAgent.cfg")));
  EXPECT_EQ(Saved["email"], sim::DemoEmail);
  EXPECT_EQ(Saved["token"], Form->SignalingManager().RefreshToken());
}

TEST_F(SigninTest, EnterInTheEmailBoxSignsInToo) {
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] {
    Form->Invalidate();
    return Form->RedrawCount() > 2;
  });
  // The password, then Tab to the e-mail box (the next in the focus order), the address, Enter.
  TypeBetweenFrames(*Form, {Typed(sim::DemoPassword), Key(SDL_KEYDOWN, SDL_SCANCODE_TAB),
                            Key(SDL_KEYUP, SDL_SCANCODE_TAB), Typed(sim::DemoEmail),
                            Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN),
                            Key(SDL_KEYUP, SDL_SCANCODE_RETURN)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";
  ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
  const auto SignIn = Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
  ASSERT_EQ(SignIn.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(SignIn[0].Body)["email"], sim::DemoEmail);
}

TEST_F(SigninTest, EscapeCancelsTheDialog) {
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] {
    Form->Invalidate();
    return Form->RedrawCount() > 2;
  });
  TypeBetweenFrames(*Form, {Typed("typed but cancelled"), Key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE),
                            Key(SDL_KEYUP, SDL_SCANCODE_ESCAPE)});
  ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys";
  // Twenty redraws give a sign-in request that Escape failed to cancel time to reach the simulator
  // before the checks.
  PumpUntil([&] {
    Form->Invalidate();
    return Form->RedrawCount() > 20;
  });
  EXPECT_TRUE(Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword").empty());
  EXPECT_EQ(Form->SignalingManager().ConnectionState(), TKvaConnectionState::DISCONNECTED);
}

TEST_F(SigninTest, AReturnTappedBetweenTwoRedrawsSubmitsEveryTime) {
  // Remote desktops and typing tools deliver a key's down and up, and the text before it,
  // between two redraws: the text arrives in order and the Return is never lost.
  WriteFileBytes(Dir.File("KVAAgent.cfg"), nlohmann::json{{"email", sim::DemoEmail}}.dump());
  auto Form = NewForm();
  Form->Show();
  PumpUntil([&] {
    Form->Invalidate();
    return Form->RedrawCount() > 2;
  });
  const std::string Password = sim::DemoPassword;
  // The password needs at least three characters, or substr(3) throws std::out_of_range.
  const std::string Head = Password.substr(0, 3), Tail = Password.substr(3);
  for (size_t Round = 1; Round <= 20; ++Round) {
    // One step delivers both halves of the text and the whole Return tap between the same two
    // redraws.
    TypeBetweenFrames(*Form, {[&] {
                                Typed(Head.c_str())();
                                Typed(Tail.c_str())();
                                Tap(SDL_SCANCODE_RETURN)();
                              }});
    ASSERT_TRUE(RunSigninDialog(*Form)) << "the dialog missed its keys in round " << Round;
    ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "CONNECTED; "); })) << Form->Label1->Text();
    const auto SignIn = Simulator.RequestsTo("/identitytoolkit/v3/relyingparty/verifyPassword");
    // Each round adds one verifyPassword request, so the total equals the round number.
    ASSERT_EQ(SignIn.size(), Round);
    EXPECT_EQ(nlohmann::json::parse(SignIn.back().Body)["password"], Password) << Round;
    Form->ButtonSigninClick(Form->ButtonSignin);  // sign out for the next round
    // The prefix matches both DISCONNECTING and DISCONNECTED.
    ASSERT_TRUE(PumpUntil([&] { return StartsWith(Form->Label1->Text(), "DISCONNECT"); }));
  }
}

}  // namespace
