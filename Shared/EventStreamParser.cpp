/*
 * Splits a byte stream, cut anywhere, into lines and the lines into events, handing each finished
 * event to FOnEvent. Feed finds line ends and holds an unfinished line in FLine across calls.
 * TakeLine reads each line into FEvent and FData until an empty line ends the event. Drop empties
 * the event's data and marks it damaged, so the event is reported once and never delivered; the
 * next empty line clears the mark.
 */
#include "EventStreamParser.h"

namespace kva {

TEventStreamParser::TEventStreamParser(TOnEvent AOnEvent, size_t AMaxLineLength, size_t AMaxEventLength)
    : FOnEvent(std::move(AOnEvent)), FMaxLineLength(AMaxLineLength), FMaxEventLength(AMaxEventLength) {}

void TEventStreamParser::Drop(const std::string& AReason) {
  if (FDamaged) return;  // reported once per event
  FDamaged = true;
  FData.clear();
  FData.shrink_to_fit();
  if (FOnDropped) FOnDropped(AReason);
}

void TEventStreamParser::Feed(std::string_view ABytes) {
  size_t Start = 0;
  for (size_t I = 0; I < ABytes.size(); ++I) {
    const char Byte = ABytes[I];
    if (Byte != '\n' && Byte != '\r') {
      FAfterCR = false;
      continue;
    }
    // A CR LF pair ends one line. The LF is skipped even when the CR came at the end of the
    // previous piece, since FAfterCR outlives Feed: "a\r" then "\nb" gives the line "a" and holds
    // "b".
    const bool SecondHalfOfCRLF = Byte == '\n' && FAfterCR;
    FAfterCR = Byte == '\r';
    if (SecondHalfOfCRLF) {
      Start = I + 1;
      continue;
    }
    if (!FSkippingLine) {
      // The same limit whether the line came whole in this piece or was held from the last.
      if (FLine.size() + (I - Start) > FMaxLineLength) {
        DropLongLine();
      } else {
        FLine.append(ABytes.substr(Start, I - Start));
        TakeLine(FLine);
      }
    }
    FLine.clear();
    if (FLine.capacity() > 1024 * 1024) FLine.shrink_to_fit();  // after an unusually long line
    // A line skipped as too long ends here without reaching TakeLine, so its tail is never read as
    // a line of its own.
    FSkippingLine = false;
    Start = I + 1;
  }
  if (FSkippingLine) return;
  FLine.append(ABytes.substr(Start));
  if (FLine.size() > FMaxLineLength) {
    FLine.clear();
    FLine.shrink_to_fit();
    FSkippingLine = true;
    DropLongLine();
  }
}

void TEventStreamParser::DropLongLine() { Drop("a line longer than " + std::to_string(FMaxLineLength) + " bytes"); }

void TEventStreamParser::TakeLine(std::string_view ALine) {
  if (ALine.empty()) {
    // The end of an event. One without a name is dropped, like one that lost a line.
    if (!FEvent.empty() && !FDamaged && FOnEvent) FOnEvent(FEvent, FData);
    FEvent.clear();
    FData.clear();
    FHasData = false;
    FDamaged = false;
    return;
  }
  if (ALine.front() == ':') return;  // a comment
  const size_t Colon = ALine.find(':');
  const std::string_view Field = ALine.substr(0, Colon);
  std::string_view Value = Colon == std::string_view::npos ? std::string_view() : ALine.substr(Colon + 1);
  if (!Value.empty() && Value.front() == ' ') Value.remove_prefix(1);
  if (Field == "event") {
    FEvent = Value;
  } else if (Field == "data") {
    if (FDamaged) return;
    if (FData.size() + Value.size() + 1 > FMaxEventLength) {
      Drop("an event larger than " + std::to_string(FMaxEventLength) + " bytes");
      return;
    }
    if (FHasData) FData += '\n';
    FData += Value;
    FHasData = true;
  }
}

}  // namespace kva
