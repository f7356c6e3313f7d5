/*
 * Implements the shared test helpers. Scoped objects create and remove a temporary directory,
 * switch the working directory, cap disk space, and route the log to a file. Free functions read
 * and write whole files, count substrings, and wait for a condition, either running main-thread
 * calls or just sleeping.
 */
#include "TestUtil.h"

#include "infra/LoggingThread.h"
#include "platform/MainThread.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace kva::test {

TTempDir::TTempDir() {
  std::string Template = (std::filesystem::temp_directory_path() / "kva-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it gets the string's own writable buffer.
  if (!::mkdtemp(Template.data())) throw std::runtime_error("mkdtemp failed");
  FPath = Template;
}

TTempDir::~TTempDir() {
  std::error_code Ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, Ignored);
}

TWorkingDirectory::TWorkingDirectory(const std::filesystem::path& APath)
    : FPrevious(std::filesystem::current_path()) {
  std::filesystem::current_path(APath);
}

TWorkingDirectory::~TWorkingDirectory() { std::filesystem::current_path(FPrevious); }

TFullDisk::TFullDisk(const std::filesystem::path& AFolder, size_t ABytes) : FFolder(AFolder) {
  std::filesystem::create_directories(AFolder);
  const std::string Options = "size=" + std::to_string(ABytes) + ",mode=0700";
  // Mounting needs privilege; when it fails, the process-wide file size limit below is used
  // instead.
  FMounted = ::mount("tmpfs", AFolder.c_str(), "tmpfs", 0, Options.c_str()) == 0;
  if (FMounted) return;
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit Limit{};
  ::getrlimit(RLIMIT_FSIZE, &Limit);
  // The previous soft limit is kept so the destructor can put it back.
  FLimitBefore = Limit.rlim_cur;
  Limit.rlim_cur = ABytes;
  ::setrlimit(RLIMIT_FSIZE, &Limit);
}

TFullDisk::~TFullDisk() {
  if (FMounted) {
    ::umount2(FFolder.c_str(), MNT_DETACH);
    return;
  }
  rlimit Limit{};
  ::getrlimit(RLIMIT_FSIZE, &Limit);
  Limit.rlim_cur = FLimitBefore;
  ::setrlimit(RLIMIT_FSIZE, &Limit);
}

std::string ReadFileBytes(const std::string& AFileName) {
  std::ifstream File(AFileName, std::ios::binary);
  std::ostringstream Bytes;
  Bytes << File.rdbuf();
  return Bytes.str();
}

void WriteFileBytes(const std::string& AFileName, const std::string& ABytes) {
  std::ofstream File(AFileName, std::ios::binary | std::ios::trunc);
  File << ABytes;
}

TLogCapture::TLogCapture() { LoggingThread().SaveToFile(FDir.File("log.txt")); }

TLogCapture::~TLogCapture() { LoggingThread().SaveToFile(""); }

std::string TLogCapture::Text() {
  // Flushing first makes the lines logged so far reach the file before it is read.
  LoggingThread().FlushLogLines();
  return ReadFileBytes(FDir.File("log.txt"));
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t Found = 0;
  // Each search resumes after the previous match, so matches never overlap: Count("aaaa", "aa") is
  // 2.
  for (size_t At = AText.find(APart); At != std::string::npos; At = AText.find(APart, At + APart.size())) ++Found;
  return Found;
}

bool PumpUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout) {
  const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    // The predicate is tried before the deadline, so one that already holds returns true even with
    // a zero timeout.
    if (std::chrono::steady_clock::now() > Deadline) return false;
    MainThread().WaitAndProcess(std::chrono::milliseconds(5));
  }
  return true;
}

bool WaitUntil(const std::function<bool()>& APredicate, std::chrono::milliseconds ATimeout) {
  const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!APredicate()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kva::test
