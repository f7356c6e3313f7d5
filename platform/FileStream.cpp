/*
 * Wraps POSIX open, write, fsync and close in one move-only owner of a file handle. It counts the
 * bytes written in FSize so that a failed write can be cut back to the last whole one.
 * ReplaceFileWhole puts CreateNew, Write, Sync, Close and a rename together in that order. The
 * folder and whole-file reading helpers stand alone.
 */
#include "FileStream.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kva {

namespace {

// Must be called while errno still holds the failing call's code, which is why Write restores it
// first.
[[noreturn]] void RaiseFileError(const std::string& AFileName, const char* AWhat) {
  throw std::system_error(errno, std::generic_category(), std::string(AWhat) + " \"" + AFileName + "\"");
}

}  // namespace

TFileStream TFileStream::Create(const std::string& AFileName, unsigned AMode, TLinks ALinks) {
  // With O_NOFOLLOW, open fails when the file name's last part is a symbolic link.
  const int NoFollow = ALinks == TLinks::Refused ? O_NOFOLLOW : 0;
  const int Handle =
      ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | NoFollow | O_CLOEXEC, static_cast<mode_t>(AMode));
  if (Handle < 0) RaiseFileError(AFileName, "Cannot create file");
  return TFileStream(Handle, AFileName);
}

TFileStream TFileStream::CreateNew(const std::string& AFileName, unsigned AMode) {
  const int Handle =
      ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(AMode));
  if (Handle < 0) RaiseFileError(AFileName, "Cannot create file");
  return TFileStream(Handle, AFileName);
}

// The moved-from object gets -1, so its destructor closes nothing.
TFileStream::TFileStream(TFileStream&& AOther) noexcept
    : FHandle(std::exchange(AOther.FHandle, -1)),
      FFileName(std::move(AOther.FFileName)),
      FSize(std::exchange(AOther.FSize, 0)) {}

TFileStream& TFileStream::operator=(TFileStream&& AOther) noexcept {
  if (this != &AOther) {
    // Closes the handle held so far, so it is not leaked when another is taken over.
    Close();
    FHandle = std::exchange(AOther.FHandle, -1);
    FFileName = std::move(AOther.FFileName);
    FSize = std::exchange(AOther.FSize, 0);
  }
  return *this;
}

TFileStream::~TFileStream() { Close(); }

void TFileStream::Write(std::string_view ABytes) { Write(ABytes.data(), ABytes.size()); }

void TFileStream::Write(const void* AData, size_t ASize) {
  const char* Data = static_cast<const char*>(AData);
  size_t Left = ASize;
  while (Left > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t Written = ::write(FHandle, Data, Left);
    if (Written < 0) {
      if (errno == EINTR) continue;
      // Saved because ftruncate and lseek may overwrite errno.
      const int Error = errno;
      // What went out of this write is cut off again: the file ends with the last whole one.
      if (::ftruncate(FHandle, static_cast<off_t>(FSize)) == 0) ::lseek(FHandle, static_cast<off_t>(FSize), SEEK_SET);
      errno = Error;
      RaiseFileError(FFileName, "Cannot write file");
    }
    Data += Written;
    Left -= static_cast<size_t>(Written);
  }
  // FSize grows only once every byte is out, so it marks the end of the last whole write.
  FSize += ASize;
}

void TFileStream::Sync() {
  if (FHandle >= 0 && ::fsync(FHandle) != 0) RaiseFileError(FFileName, "Cannot sync file");
}

void TFileStream::Close() {
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
  FSize = 0;
}

void CreatePrivateFolders(const std::string& AFolder) {
  std::string Path;
  size_t At = 0;
  while (At != std::string::npos) {
    // Searching from At + 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b", and the loop
    // ends once find returns npos.
    At = AFolder.find('/', At + 1);
    Path = AFolder.substr(0, At);
    // An existing name is passed over here; only AFolder itself is checked to be a folder, below.
    if (Path.empty() || ::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    RaiseFileError(Path, "Cannot create folder");
  }
  struct stat Status {};
  if (::stat(AFolder.c_str(), &Status) != 0 || !S_ISDIR(Status.st_mode)) {
    errno = ENOTDIR;
    RaiseFileError(AFolder, "Cannot create folder");
  }
}

bool ReadWholeFile(const std::string& AFileName, std::string& ABytes) {
  const int Handle = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) return false;
  std::string Bytes;
  char Buffer[65536];
  for (;;) {
    const ssize_t Read = ::read(Handle, Buffer, sizeof Buffer);
    if (Read < 0 && errno == EINTR) continue;
    if (Read < 0) {
      ::close(Handle);
      return false;
    }
    if (Read == 0) break;
    Bytes.append(Buffer, static_cast<size_t>(Read));
  }
  ::close(Handle);
  // ABytes is left untouched on every failure.
  ABytes = std::move(Bytes);
  return true;
}

void ReplaceFileWhole(const std::string& AFileName, std::string_view ABytes, unsigned AMode) {
  static std::atomic<unsigned> Counter = 0;
  // The process id and the shared counter keep temporary names apart across processes and threads.
  const std::string TempName = AFileName + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(Counter++);
  try {
    TFileStream File = TFileStream::CreateNew(TempName, AMode);
    File.Write(ABytes);
    // Synced before the rename, so the name never points at data that is not yet on the disk.
    File.Sync();
    File.Close();
    std::filesystem::rename(TempName, AFileName);
  } catch (...) {
    std::error_code Ignored;
    // Removing with an error code cannot throw, so the original exception is the one rethrown.
    std::filesystem::remove(TempName, Ignored);
    throw;
  }
}

}  // namespace kva
