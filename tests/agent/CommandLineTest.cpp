/*
 * Checks two command-line helpers. ShouldHideDebugConsole keeps the console only when an exact -d
 * or -D follows the program's name. ParseProgramOptions takes the password from the line, from a
 * file's first line, or from the first line of the input stream it is given. A missing file, or
 * the file switch with no value, must raise std::invalid_argument.
 */
#include "agent/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "TestUtil.h"

using namespace kva;

TEST(CommandLineTest, DebugSwitchAnywhereKeepsTheConsole) {
  struct TCase {
    std::vector<const char*> Arguments;
    bool Hide;
  };
  // The cases -dd, d, --d and /d show that only the exact switch counts, and the last case shows
  // that argument 0 is never examined.
  const TCase Cases[] = {
      {{"KVAAgent"}, true},
      {{"KVAAgent", "-d"}, false},
      {{"KVAAgent", "-D"}, false},
      {{"KVAAgent", "x", "y", "-d"}, false},
      {{"KVAAgent", "-dd"}, true},
      {{"KVAAgent", "d"}, true},
      {{"KVAAgent", "--d"}, true},
      {{"KVAAgent", "/d"}, true},
      {{"-d"}, true},  // the program's own name is not an argument
  };
  for (const TCase& Case : Cases) {
    EXPECT_EQ(ShouldHideDebugConsole(static_cast<int>(Case.Arguments.size()), Case.Arguments.data()), Case.Hide)
        << Case.Arguments.back();
  }
}

TEST(CommandLineTest, ThePasswordFromAFileOrStandardInput) {
  test::TTempDir Dir;
  // The file ends its first line with CRLF, so the expected "from the file" proves that both the
  // carriage return and the second line are dropped.
  test::WriteFileBytes(Dir.File("password"), "from the file\r\nsecond line\n");
  const std::string File = Dir.File("password"), Missing = Dir.File("missing");
  struct TCase {
    std::vector<const char*> Arguments;
    std::string Password;  // "!": raises
  };
  const TCase Cases[] = {
      {{"KVAAgent", "--password", "on the line"}, "on the line"},
      {{"KVAAgent", "--password-file", File.c_str()}, "from the file"},
      {{"KVAAgent", "--password-stdin"}, "from standard input"},
      {{"KVAAgent", "--password-file", Missing.c_str()}, "!"},
      {{"KVAAgent", "--password-file"}, "!"},
  };
  for (const TCase& Case : Cases) {
    // A fresh stream for each case keeps an earlier read from leaving the next case starting at
    // "more".
    std::istringstream Stdin("from standard input\nmore");
    if (Case.Password == "!") {
      EXPECT_THROW(ParseProgramOptions(static_cast<int>(Case.Arguments.size()), Case.Arguments.data(), Stdin),
                   std::invalid_argument)
          << Case.Arguments.back();
      continue;
    }
    EXPECT_EQ(ParseProgramOptions(static_cast<int>(Case.Arguments.size()), Case.Arguments.data(), Stdin).Password,
              Case.Password);
  }
}
