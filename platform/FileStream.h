// A file opened for writing, owned by one object. Creation truncates an existing file.
// Errors are raised as std::system_error naming the file. A write is whole or nothing: one
// that fails (a full disk, a file size limit) cuts the file back to where it began, so that a
// file written a record at a time holds whole records only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kva {

class TFileStream {
public:
  // A symbolic link in the file's place: refused (the program's own files), or followed (a
  // name the user gave, such as /dev/stdout).
  enum class TLinks { Refused, Followed };
  // Creates (or empties) AFileName for writing; a new file gets AMode (less the umask): by
  // default its owner's alone, for what the agent writes is the driver's.
  static TFileStream Create(const std::string& AFileName, unsigned AMode = 0600, TLinks ALinks = TLinks::Refused);
  // Creates AFileName, which must not exist yet, not even as a link: a temporary file beside
  // the one it will replace.
  static TFileStream CreateNew(const std::string& AFileName, unsigned AMode = 0600);

  TFileStream() = default;
  TFileStream(TFileStream&& AOther) noexcept;
  TFileStream& operator=(TFileStream&& AOther) noexcept;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  ~TFileStream();

  bool IsOpen() const { return FHandle >= 0; }
  const std::string& FileName() const { return FFileName; }

  // Writes all bytes; raises on failure, the file as it was before.
  void Write(std::string_view ABytes);
  void Write(const void* AData, size_t ASize);
  // Forces the written bytes to the disk.
  void Sync();
  void Close();

private:
  TFileStream(int AHandle, std::string AFileName) : FHandle(AHandle), FFileName(std::move(AFileName)) {}

  int FHandle = -1;
  std::string FFileName;
  uint64_t FSize = 0;  // bytes written since creation
};

// Makes AFolder and the folders above it that are missing, each its owner's alone (0700);
// folders that exist are left as they are. Raises std::system_error when one cannot be made.
void CreatePrivateFolders(const std::string& AFolder);

// Replaces AFileName with ABytes as one step: a new file written and synced beside it (AMode),
// then renamed over it, so that a reader finds the old file or the new one, never a part.
// Raises std::system_error (or std::filesystem::filesystem_error) when it cannot, the old
// file as it was.
void ReplaceFileWhole(const std::string& AFileName, std::string_view ABytes, unsigned AMode = 0600);

// Reads a whole file; none when it does not exist or cannot be read.
bool ReadWholeFile(const std::string& AFileName, std::string& ABytes);

}  // namespace kva
