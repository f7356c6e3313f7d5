// A drive's communication log as kva-export reads it back: any bytes, a log cut short or
// damaged anywhere, AI commands with any numbers in them, the car's reports of any shape. The
// frames come out numbered from 1 in the order they were read, each naming a report it read.
#include <string>

#include "dataset/DriveLog.h"
#include "fuzz/FuzzCommon.h"

using namespace kva;
using kva::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const dataset::TDriveLog Log = dataset::ReadDriveLog(std::string(reinterpret_cast<const char*>(AData), ASize));
  for (size_t I = 0; I < Log.Frames.size(); ++I) {
    Check(Log.Frames[I].Frame == static_cast<int64_t>(I) + 1);
    Check(!Log.Frames[I].CarText || *Log.Frames[I].CarText < Log.CarTexts.size());
  }
  return 0;
}
