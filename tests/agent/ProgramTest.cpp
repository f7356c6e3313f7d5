// The program as a user starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include "TestUtil.h"

namespace {

TEST(ProgramTest, AFolderWhereTheLogCannotBeWrittenEndsTheProgramWithAMessage) {
  // Nobody, root included, can create a file in /proc.
  kva::test::TTempDir Dir;
  const std::string Command = "cd /proc && exec '" KVA_AGENT_EXECUTABLE "' 2>'" + Dir.File("stderr.txt") + "'";
  const int Status = std::system(Command.c_str());
  ASSERT_TRUE(WIFEXITED(Status)) << "ended by a signal: " << (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
  EXPECT_EQ(WEXITSTATUS(Status), 1);
  const std::string Printed = kva::test::ReadFileBytes(Dir.File("stderr.txt"));
  EXPECT_NE(Printed.find("KVAAgent: cannot start the log: Cannot create file \"./log_"), std::string::npos) << Printed;
}

}  // namespace
