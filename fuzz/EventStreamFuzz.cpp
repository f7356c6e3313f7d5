// The event-stream parser: the same bytes fed whole and in fuzzer-chosen pieces must deliver
// the same events and drops, and nothing it holds or delivers may outgrow its limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "Shared/EventStreamParser.h"
#include "fuzz/FuzzCommon.h"

namespace {

using kva::fuzz::Check;

struct TDelivered {
  std::vector<std::string> Items;  // events as name NUL data, drops as their reason

  bool operator==(const TDelivered&) const = default;
};

TDelivered Parse(const std::vector<std::string_view>& APieces, size_t AMaxLine, size_t AMaxEvent) {
  TDelivered Delivered;
  kva::TEventStreamParser Parser(
      [&](const std::string& AEvent, const std::string& AData) {
        Check(AData.size() <= AMaxEvent);
        Delivered.Items.push_back(AEvent + '\0' + AData);
      },
      AMaxLine, AMaxEvent);
  Parser.SetOnDropped([&](const std::string& AReason) { Delivered.Items.push_back("dropped: " + AReason); });
  for (std::string_view Piece : APieces) {
    Parser.Feed(Piece);
    // The unfinished line and the unfinished event's data, each within its limit.
    Check(Parser.PendingBytes() <= AMaxLine + AMaxEvent + 1);
  }
  return Delivered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  FuzzedDataProvider Provider(AData, ASize);
  // Small limits, so that inputs of a few kilobytes reach them.
  const size_t MaxLine = Provider.ConsumeIntegralInRange<size_t>(8, 512);
  const size_t MaxEvent = Provider.ConsumeIntegralInRange<size_t>(8, 2048);
  std::vector<size_t> Cuts;
  for (int I = Provider.ConsumeIntegralInRange(0, 16); I > 0; --I) Cuts.push_back(Provider.ConsumeIntegral<uint16_t>());
  const std::string Bytes = Provider.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> Pieces;
  std::string_view Rest = Bytes;
  for (size_t Cut : Cuts) {
    const size_t Length = Rest.empty() ? 0 : Cut % (Rest.size() + 1);
    Pieces.push_back(Rest.substr(0, Length));
    Rest.remove_prefix(Length);
  }
  Pieces.push_back(Rest);

  Check(Parse({Bytes}, MaxLine, MaxEvent) == Parse(Pieces, MaxLine, MaxEvent));
  return 0;
}
