// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace kva::test {

// How many times longer a limit that judges the program's own speed is in a sanitizer's build:
// ThreadSanitizer symbolises every report it then suppresses (GLib's and GStreamer's
// hand-overs), and a pipeline's teardown alone takes seconds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int SanitizerSlowdown = 4;
#else
inline constexpr int SanitizerSlowdown = 1;
#endif

// A fresh directory, removed with everything in it when the object goes.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& AName) const { return (FPath / AName).string(); }

private:
  std::filesystem::path FPath;
};

// Makes a directory the working directory for the object's lifetime.
class TWorkingDirectory {
public:
  explicit TWorkingDirectory(const std::filesystem::path& APath);
  ~TWorkingDirectory();

private:
  std::filesystem::path FPrevious;
};

// A disk that holds at most ABytes for the files in AFolder while the object lives: a tmpfs of
// that size mounted over the folder where the test may mount one (as root), otherwise a file
// size limit on the whole process (RLIMIT_FSIZE, SIGXFSZ ignored): the test's other files
// must then stay small meanwhile.
class TFullDisk {
public:
  TFullDisk(const std::filesystem::path& AFolder, size_t ABytes);
  ~TFullDisk();
  TFullDisk(const TFullDisk&) = delete;
  TFullDisk& operator=(const TFullDisk&) = delete;
  bool Mounted() const { return FMounted; }

private:
  std::filesystem::path FFolder;
  bool FMounted = false;
  unsigned long long FLimitBefore = 0;
};

std::string ReadFileBytes(const std::string& AFileName);
void WriteFileBytes(const std::string& AFileName, const std::string& ABytes);

// Sends the process's log to a file of its own while it lives, to look for lines.
class TLogCapture {
public:
  TLogCapture();
  ~TLogCapture();
  // The log so far.
  std::string Text();
  bool Contains(const std::string& AText) { return Text().find(AText) != std::string::npos; }

private:
  TTempDir FDir;
};

// How often APart occurs in AText.
size_t Count(const std::string& AText, const std::string& APart);

// Runs the main thread's calls (this thread being the main thread) until APredicate holds or
// ATimeout passes.
bool PumpUntil(const std::function<bool()>& APredicate,
               std::chrono::milliseconds ATimeout = std::chrono::milliseconds(5000));

// Polls APredicate until it holds or ATimeout passes.
bool WaitUntil(const std::function<bool()>& APredicate,
               std::chrono::milliseconds ATimeout = std::chrono::milliseconds(5000));

}  // namespace kva::test
