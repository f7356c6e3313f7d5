/*
 * Tests the logger that takes lines from any thread and writes them to a file. The checks cover
 * the line format (time, kernel thread id, component, text), lines waiting until a file is set and
 * then going to the next one opened, a size cap that ends with a note, pruning of old logs in a
 * folder, and the end of the process-wide logger while threads still log. Tests either make their
 * own TLoggingThread or use the process-wide one through StartupLog, Log, LoggingThread and
 * FreeLoggingThread. Because lines are written on another thread, tests poll the file with FileHas
 * and split it at CR LF to check whole lines.
 */
#include "infra/LoggingThread.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "TestUtil.h"
#include "platform/Process.h"

using namespace kva;
using kva::test::ReadFileBytes;
using kva::test::WaitUntil;

namespace {

// Fails the test if any text is left after the last CR LF, so a final line without its terminator
// is caught; for example, "a\r\nb" yields the line "a" with Start stopping at 3 instead of 4,
// while empty text yields no lines and passes.
std::vector<std::string> SplitCrLf(const std::string& AText) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  for (size_t End; (End = AText.find("\r\n", Start)) != std::string::npos; Start = End + 2) {
    Lines.push_back(AText.substr(Start, End - Start));
  }
  EXPECT_EQ(Start, AText.size()) << "every line, the last one too, ends with CR LF";
  return Lines;
}

class LoggingThreadTest : public ::testing::Test {
protected:
  std::string FileText(const std::string& AName) { return ReadFileBytes(Dir.File(AName)); }
  // Polls because the logger writes from its own thread; returns whatever WaitUntil returns.
  bool FileHas(const std::string& AName, const std::string& AText) {
    return WaitUntil([&] { return FileText(AName).find(AText) != std::string::npos; });
  }

  kva::test::TTempDir Dir;
};

TEST_F(LoggingThreadTest, LineFormatTimeThreadComponentAndText) {
  TLoggingThread Logger;
  Logger.SaveToFile(Dir.File("a.txt"));
  Logger.Log("TfrmKvaAgent3", "Started v3.0.0.0");
  // The embedded CR LF is kept as is, so one call gives two file lines and only the first carries
  // the time and thread prefix.
  Logger.Log("Multi", "two\r\nlines");
  ASSERT_TRUE(FileHas("a.txt", "lines\r\n"));
  const auto Lines = SplitCrLf(FileText("a.txt"));
  ASSERT_EQ(Lines.size(), 3u);
  const std::regex Format(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) T(\d+) TfrmKvaAgent3: Started v3\.0\.0\.0)");
  std::smatch Match;
  ASSERT_TRUE(std::regex_match(Lines[0], Match, Format)) << Lines[0];
  EXPECT_LT(std::stoi(Match[1]), 24);
  EXPECT_EQ(std::stoi(Match[5]), CurrentThreadId());
  // The first 12 characters are the time "hh:mm:ss.mmm", so the rest starts at the blank before
  // the thread id.
  EXPECT_EQ(Lines[1].substr(12), " T" + std::to_string(CurrentThreadId()) + " Multi: two");
  EXPECT_EQ(Lines[2], "lines");
}

TEST_F(LoggingThreadTest, LinesWaitForAFileAndReachTheNextOneOpened) {
  TLoggingThread Logger;
  Logger.Log("A", "before any file");
  Logger.SaveToFile(Dir.File("first.txt"));
  Logger.Log("A", "in first");
  ASSERT_TRUE(FileHas("first.txt", "in first"));

  Logger.SaveToFile("");  // no file: lines pile up
  Logger.Log("A", "pending 1");
  Logger.Log("A", "pending 2");
  // With no file set, flushing leaves the lines queued instead of dropping them.
  Logger.FlushLogLines();  // nothing to write to: the lines stay
  test::WriteFileBytes(Dir.File("second.txt"), "old content that must go\r\n");
  Logger.SaveToFile(Dir.File("second.txt"));
  Logger.Log("A", "in second");
  ASSERT_TRUE(FileHas("second.txt", "in second"));

  const auto First = SplitCrLf(FileText("first.txt"));
  // first.txt holds only the line from before any file and "in first"; the pending lines went
  // elsewhere.
  ASSERT_EQ(First.size(), 2u);
  EXPECT_NE(First[0].find("A: before any file"), std::string::npos) << "lines logged before the file come first";
  const auto Second = SplitCrLf(FileText("second.txt"));
  // The three lines are pending 1, pending 2 and "in second"; the old content written at 505 is
  // gone.
  ASSERT_EQ(Second.size(), 3u) << "an existing file is emptied";
  EXPECT_NE(Second[0].find("A: pending 1"), std::string::npos);
  EXPECT_NE(Second[1].find("A: pending 2"), std::string::npos);
}

TEST_F(LoggingThreadTest, EachThreadWritesItsOwnKernelThreadId) {
  TLoggingThread Logger;
  Logger.SaveToFile(Dir.File("ids.txt"));
  int OtherId = 0;
  std::thread([&] {
    OtherId = CurrentThreadId();
    Logger.Log("Other", "x");
  }).join();
  Logger.Log("Main", "y");
  ASSERT_TRUE(FileHas("ids.txt", "Main: y"));
  const std::string Text = FileText("ids.txt");
  EXPECT_NE(OtherId, CurrentThreadId());
  EXPECT_NE(Text.find(" T" + std::to_string(OtherId) + " Other: x"), std::string::npos);
  EXPECT_NE(Text.find(" T" + std::to_string(CurrentThreadId()) + " Main: y"), std::string::npos);
}

TEST_F(LoggingThreadTest, NothingIsLostWhenManyThreadsLogUpToTheEnd) {
  // The lines logged after the thread's last flush are written at destruction too.
  constexpr int Threads = 4, LinesPerThread = 5000;
  {
    // The enclosing braces destroy the logger before the file is read, so the destructor must
    // write whatever the last flush missed.
    TLoggingThread Logger;
    Logger.SaveToFile(Dir.File("many.txt"));
    std::vector<std::thread> Loggers;
    for (int T = 0; T < Threads; ++T) {
      Loggers.emplace_back([&, T] {
        for (int I = 0; I < LinesPerThread; ++I) Logger.Log("T" + std::to_string(T), std::to_string(I));
      });
    }
    for (auto& Thread : Loggers) Thread.join();
  }
  const auto Lines = SplitCrLf(FileText("many.txt"));
  // 4 threads times 5000 lines gives 20000 lines, none lost.
  ASSERT_EQ(Lines.size(), size_t{Threads * LinesPerThread});
  std::vector<int> Next(Threads, 0);
  for (const std::string& Line : Lines) {
    // Searching from 12 skips the colons in the time; the component "T<n>" lies between the blank
    // found next and ": ".
    const size_t Colon = Line.find(": ", 12);
    const size_t Blank = Line.rfind(' ', Colon);
    // For "... T123 T2: 7", Blank + 2 skips " T" and reads 2 as the thread, whose expected next
    // number must then be 7.
    const int Thread = std::stoi(Line.substr(Blank + 2, Colon - Blank - 2));
    EXPECT_EQ(std::stoi(Line.substr(Colon + 2)), Next[Thread]++) << "each thread's lines stay in order";
  }
}

TEST_F(LoggingThreadTest, AFileThatCannotBeCreatedRaisesAndTheLinesStayPending) {
  TLoggingThread Logger;
  Logger.Log("A", "kept");
  // The failed SaveToFile must leave the queued line in place, so it reaches later.txt.
  EXPECT_THROW(Logger.SaveToFile(Dir.File("no/such/dir/log.txt")), std::system_error);
  Logger.SaveToFile(Dir.File("later.txt"));
  EXPECT_TRUE(FileHas("later.txt", "A: kept"));
}

TEST_F(LoggingThreadTest, StartupLineComesFirstInATimeNamedFile) {
  // StartupLog names its file in the working directory, so the test works in its temp folder.
  test::TWorkingDirectory InDir(Dir.Path());
  StartupLog();
  Log("TfrmKvaAgent3", "Started");
  FreeLoggingThread();

  std::vector<std::string> Names;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir.Path())) {
    Names.push_back(Entry.path().filename().string());
  }
  ASSERT_EQ(Names.size(), 1u);
  EXPECT_TRUE(std::regex_match(Names[0], std::regex(R"(log_20\d{6}_\d{9}\.txt)"))) << Names[0];
  const auto Lines = SplitCrLf(FileText(Names[0]));
  ASSERT_EQ(Lines.size(), 2u);
  const std::regex Startup(R"(\d\d:\d\d:\d\d\.\d{3} T\d+ Startup (.*): (\d{4})\.(\d\d)\.(\d\d) \d\d:\d\d:\d\d\.\d{3})");
  std::smatch Match;
  ASSERT_TRUE(std::regex_match(Lines[0], Match, Startup)) << Lines[0];
  EXPECT_EQ(Match[1], ExecutablePath());
  // Characters 4 to 11 of "log_YYYYMMDD_..." must match the year, month and day in the startup
  // line.
  EXPECT_EQ(Names[0].substr(4, 8), std::string(Match[2]) + std::string(Match[3]) + std::string(Match[4]));
}

TEST_F(LoggingThreadTest, TheLogFolderKeepsTheNewestLogs) {
  const auto Folder = Dir.Path() / "logs";
  std::filesystem::create_directories(Folder);
  for (int Day = 1; Day <= 25; ++Day) {
    // Zero-padded days make name order the same as date order.
    test::WriteFileBytes((Folder / ("log_202601" + std::string(Day < 10 ? "0" : "") + std::to_string(Day) + "_120000000.txt")).string(), "old\r\n");
  }
  test::WriteFileBytes((Folder / "notes.txt").string(), "mine");
  StartupLog(Folder.string());
  FreeLoggingThread();
  std::vector<std::string> Logs;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) Logs.push_back(Entry.path().filename().string());
  // Sorting puts notes.txt last, since "n" comes after "l".
  std::sort(Logs.begin(), Logs.end());
  ASSERT_EQ(Logs.size(), KeptLogs + 1) << "the newest 19, the new one, and a file that is no log";
  EXPECT_EQ(Logs.front(), "log_20260107_120000000.txt") << "the six oldest went";
  EXPECT_EQ(Logs.back(), "notes.txt");
}

TEST_F(LoggingThreadTest, AFileStopsAtItsCapWithWholeLinesAndSaysSo) {
  constexpr uint64_t Cap = 4096;
  TLoggingThread Logger(Cap);
  Logger.SaveToFile(Dir.File("capped.txt"));
  // Each line is about a hundred bytes with its prefix, so the cap holds a few dozen lines before
  // the rest is refused.
  for (int I = 0; I < 1000; ++I) Logger.Log("Car", std::to_string(I) + " " + std::string(80, 'b'));
  Logger.FlushLogLines();
  const std::string Text = FileText("capped.txt");
  const auto Lines = SplitCrLf(Text);
  ASSERT_GE(Lines.size(), 2u);
  // The text minus the note and its CR LF is what the logged lines take up.
  EXPECT_LE(Text.size() - Lines.back().size() - 2, Cap) << "the lines before the note fit the cap";
  EXPECT_EQ(Lines.back(), "The log is full (4096 bytes): later lines are left out");
  for (size_t I = 0; I + 1 < Lines.size(); ++I) {
    EXPECT_NE(Lines[I].find("Car: " + std::to_string(I) + " " + std::string(80, 'b')), std::string::npos) << I;
  }
  Logger.Log("Car", "after the cap");
  Logger.FlushLogLines();
  // Once the note is written, later lines are dropped; the file is unchanged.
  EXPECT_EQ(FileText("capped.txt"), Text);

  // The next file has room again.
  Logger.SaveToFile(Dir.File("next.txt"));
  Logger.Log("A", "fits");
  EXPECT_TRUE(FileHas("next.txt", "A: fits\r\n"));
}

TEST(LoggedPayloadTest, LongPayloadsAreCutWithTheirLength) {
  EXPECT_EQ(LoggedPayload("short"), "short");
  EXPECT_EQ(LoggedPayload(std::string(MaxLoggedPayload, 'x')), std::string(MaxLoggedPayload, 'x'));
  // 15 << 20 is 15728640, the full length that the suffix reports.
  EXPECT_EQ(LoggedPayload(std::string(15 << 20, 'y')), std::string(MaxLoggedPayload, 'y') + "... (15728640 bytes)");
}

TEST(LogThrottleTest, OnceAnIntervalWithTheOthersCounted) {
  TLogThrottle Throttle(std::chrono::seconds(1));
  const auto Start = std::chrono::steady_clock::now();
  const auto At = [&](int AMilliseconds) { return Start + std::chrono::milliseconds(AMilliseconds); };
  uint64_t HeldBack = 99;
  // The first call always passes and resets HeldBack, whatever it held before.
  EXPECT_TRUE(Throttle.Pass(HeldBack, At(0)));
  EXPECT_EQ(HeldBack, 0u);
  for (int Ms = 100; Ms < 1000; Ms += 100) EXPECT_FALSE(Throttle.Pass(HeldBack, At(Ms))) << Ms;
  EXPECT_TRUE(Throttle.Pass(HeldBack, At(1000)));
  // The nine calls at 100 to 900 ms were held back and are counted when a full second has passed.
  EXPECT_EQ(HeldBack, 9u);
  EXPECT_TRUE(Throttle.Pass(HeldBack, At(5000)));
  // Nothing was held back since the pass at 1000 ms, so the count is zero again.
  EXPECT_EQ(HeldBack, 0u);
}

// Threads of the process, as the kernel counts them.
size_t ThreadCount() {
  size_t Count = 0;
  // On Linux, each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/task")) ++Count;
  return Count;
}

TEST_F(LoggingThreadTest, TheEndOfTheLogIsSafeForLateCallers) {
  LoggingThread().SaveToFile(Dir.File("end.txt"));
  // Threads logging while the program ends its log: no line lost, nothing freed under them.
  std::atomic<bool> Stop = false;
  std::atomic<int> Logged = 0;
  std::vector<std::thread> Loggers;
  for (int T = 0; T < 3; ++T) {
    Loggers.emplace_back([&] {
      while (!Stop) {
        Log("Late", "line");
        ++Logged;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return Logged > 1000; }));
  // The process-wide logger ends while three threads are still logging.
  FreeLoggingThread();
  ASSERT_TRUE(WaitUntil([&] { return Logged > 3000; })) << "logging goes on after the end";
  Stop = true;
  for (auto& Thread : Loggers) Thread.join();
  // Logged rises only after Log returns, so every counted line, including those after the end,
  // must be in the file.
  EXPECT_EQ(test::Count(FileText("end.txt"), "Late: line\r\n"), static_cast<size_t>(Logged.load()));

  // A line after the end is written by its caller; no new thread appears for it.
  const size_t Threads = ThreadCount();
  // After the end, the caller writes its own line, so the thread count stays the same.
  Log("After", "the end");
  EXPECT_EQ(ThreadCount(), Threads);
  EXPECT_NE(FileText("end.txt").find("After: the end\r\n"), std::string::npos);
  // Leaves the process-wide logger with no file, so later lines do not go to end.txt.
  LoggingThread().SaveToFile("");
}

}  // namespace
