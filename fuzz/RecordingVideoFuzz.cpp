// A drive's raw H.264 recording as kva-export reads it back: any bytes in the file, cut short
// or damaged anywhere. The reader goes through it unit by unit (or says it cannot) and never
// gives more pictures than units.
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "dataset/VideoFiles.h"
#include "fuzz/FuzzCommon.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

std::string FileName;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  char Template[] = "/tmp/kva-fuzz-video-XXXXXX";
  Check(mkdtemp(Template) != nullptr);
  FileName = std::string(Template) + "/drive.h264";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  FILE* File = std::fopen(FileName.c_str(), "wb");
  Check(File != nullptr);
  Check(std::fwrite(AData, 1, ASize, File) == ASize);
  std::fclose(File);
  try {
    dataset::TH264Reader Reader(FileName);
    size_t Units = 0, Pictures = 0;
    while (Reader.Next()) {
      ++Units;
      Pictures += Reader.Picture() != nullptr;
    }
    Check(Pictures <= Units);
  } catch (const std::runtime_error&) {
    // A file the reader cannot take says so; kva-export then leaves its episode out.
  }
  return 0;
}
