// Every test program repeats its failed assertions at its very end. A drive's test prints
// pages of the media library's own lines, and a log shortened in the middle (as CI shows a
// long one) would otherwise lose the one line that says what failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class TFailureSummary : public testing::EmptyTestEventListener {
public:
  void OnTestStart(const testing::TestInfo& ATest) override {
    FCurrentTest = std::string(ATest.test_suite_name()) + "." + ATest.name();
  }
  void OnTestEnd(const testing::TestInfo&) override { FCurrentTest.clear(); }

  // Google Test holds its own lock here: the test's name comes from OnTestStart, not from
  // asking the running instance, which would wait for that lock for ever.
  void OnTestPartResult(const testing::TestPartResult& AResult) override {
    if (!AResult.failed() || FFailures.size() >= MaxFailures) return;
    std::string Text = FCurrentTest + " " + (AResult.file_name() ? AResult.file_name() : "?") + ":" +
                       std::to_string(AResult.line_number()) + "\n" + AResult.message();
    if (Text.size() > MaxFailureText) Text.resize(MaxFailureText);
    FFailures.push_back(std::move(Text));
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (FFailures.empty()) return;
    std::printf("\nWhat failed, once more:\n");
    for (const std::string& Failure : FFailures) std::printf("%s\n\n", Failure.c_str());
    std::fflush(stdout);
  }

private:
  static constexpr size_t MaxFailures = 20;
  static constexpr size_t MaxFailureText = 2000;
  std::string FCurrentTest;  // empty outside a test (a failure in a suite's set-up)
  std::vector<std::string> FFailures;
};

// Registered before gtest_main runs the tests; Google Test owns the listener from here.
[[maybe_unused]] const bool Registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TFailureSummary);
  return true;
}();

}  // namespace
