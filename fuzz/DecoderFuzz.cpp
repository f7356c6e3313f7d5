// The decoder: any access units into DecodeFrame, whole or without their leading start code
// as the WebRTC session hands them, with start codes of three and four bytes, empty units and
// units that are nothing but a start code. No GL here: pictures are decoded, never copied.
// The first byte of the input says how the rest is cut: bit 0 cuts units at every four-byte
// start code (otherwise the rest is one unit), bit 1 hands them on without their own start
// code, each followed by the next one's, as the session does.
#include <string_view>
#include <vector>

#include "fuzz/FuzzCommon.h"
#include "video/libDecoderDxva.h"

using namespace kva;

namespace {

constexpr std::string_view StartCode("\0\0\0\1", 4);

std::vector<std::string_view> Units(std::string_view AStream) {
  std::vector<std::string_view> Units;
  size_t Start = 0;
  for (size_t Next = AStream.find(StartCode, 1); Next != std::string_view::npos;
       Next = AStream.find(StartCode, Next + 1)) {
    Units.push_back(AStream.substr(Start, Next - Start));
    Start = Next;
  }
  Units.push_back(AStream.substr(Start));
  return Units;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const uint8_t Mode = AData[0];
  const std::string_view Stream(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  const bool CutAtStartCodes = Mode & 1, WithoutStartCode = Mode & 2;

  TVideoDecoderDxva Decoder;
  Decoder.Init();
  bool First = true;
  for (std::string_view Unit : CutAtStartCodes ? Units(Stream) : std::vector{Stream}) {
    if (WithoutStartCode && !First && Unit.starts_with(StartCode)) Unit.remove_prefix(StartCode.size());
    try {
      Decoder.DecodeFrame(reinterpret_cast<const uint8_t*>(Unit.data()), static_cast<uint32_t>(Unit.size()),
                          !WithoutStartCode);
    } catch (const TMftError&) {
      // A failure of the decoding library is reported as such; the session logs it and goes on.
    }
    First = false;
  }
  return 0;
}
