// The event-stream format the realtime database streams: events made of "field: value" lines
// and ended by an empty line; lines end in LF, CR LF or CR. "event" names the event, "data"
// carries its text (several data lines are joined by LF); comment lines (starting with ":")
// and other fields are skipped; one blank after the colon is not part of the value. An event
// with a line longer than the line limit, or with more data than the event limit, is dropped
// whole and reported. Pure code: bytes in, events out, split anywhere.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kva {

class TEventStreamParser {
public:
  using TOnEvent = std::function<void(const std::string& AEvent, const std::string& AData)>;
  // An event was dropped; the text says why.
  using TOnDropped = std::function<void(const std::string& AReason)>;

  // A line longer than this is dropped up to its end, so that a stream that never ends a
  // line cannot take all the memory; an event whose data grows past the event limit likewise.
  static constexpr size_t DefaultMaxLineLength = 16 * 1024 * 1024;
  static constexpr size_t DefaultMaxEventLength = 16 * 1024 * 1024;

  explicit TEventStreamParser(TOnEvent AOnEvent, size_t AMaxLineLength = DefaultMaxLineLength,
                              size_t AMaxEventLength = DefaultMaxEventLength);
  void SetOnDropped(TOnDropped AOnDropped) { FOnDropped = std::move(AOnDropped); }

  // Takes the next bytes of the stream and delivers, in order, every event they complete.
  void Feed(std::string_view ABytes);
  // Bytes held back: the unfinished line and the data of the unfinished event.
  size_t PendingBytes() const { return FLine.size() + FData.size(); }

private:
  void TakeLine(std::string_view ALine);
  void Drop(const std::string& AReason);
  void DropLongLine();

  TOnEvent FOnEvent;
  TOnDropped FOnDropped;
  size_t FMaxLineLength;
  size_t FMaxEventLength;
  std::string FLine;            // the line read so far
  bool FSkippingLine = false;   // the line grew too long: its bytes are dropped up to its end
  bool FAfterCR = false;        // the last byte was CR: an LF right after it ends nothing
  std::string FEvent, FData;    // the event being read
  bool FHasData = false;
  bool FDamaged = false;        // a line of this event was dropped: the event is dropped too
};

}  // namespace kva
