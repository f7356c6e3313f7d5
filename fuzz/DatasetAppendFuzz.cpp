// A dataset as kva-export --append reads it back before adding to it: metadata.json,
// episodes.csv and frames.csv of any content (the input's three parts, split at NUL bytes).
// Whatever they hold, the reader either takes them or refuses them with std::runtime_error;
// with nothing to add, nothing is written.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "dataset/DatasetExport.h"
#include "fuzz/FuzzCommon.h"

using namespace kva;

namespace {

std::filesystem::path Folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  Folder = std::filesystem::temp_directory_path() / ("kva_fuzz_dataset_" + std::to_string(::getpid()));
  std::filesystem::create_directories(Folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const auto Parts = fuzz::Messages(AData, ASize);
  const char* const Files[] = {"metadata.json", "episodes.csv", "frames.csv"};
  for (size_t I = 0; I < std::size(Files); ++I) {
    std::ofstream(Folder / Files[I], std::ios::binary | std::ios::trunc)
        << (I < Parts.size() ? std::string(Parts[I]) : std::string());
  }
  dataset::TExportOptions Options;
  Options.Output = Folder.string();
  Options.Append = true;
  try {
    fuzz::Check(dataset::ExportDataset({}, Options).Frames == 0);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
