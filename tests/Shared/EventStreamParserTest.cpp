/*
 * Checks TEventStreamParser, which turns the bytes of a server-sent event stream into (event name,
 * data) pairs handed to a callback. Parse feeds a list of pieces to a fresh parser and collects
 * what it delivers, so one stream cut in different places can be compared. The tests cover line
 * endings of \n, \r\n and \r, the field rules, nameless events, and the line and event limits,
 * with what is reported to SetOnDropped and how many bytes stay held.
 */
#include "Shared/EventStreamParser.h"

#include <gtest/gtest.h>

#include <random>

using namespace kva;

namespace {

using TEvents = std::vector<std::pair<std::string, std::string>>;

TEvents Parse(const std::vector<std::string>& APieces, size_t AMaxLine = TEventStreamParser::DefaultMaxLineLength) {
  TEvents Events;
  TEventStreamParser Parser([&](const std::string& AEvent, const std::string& AData) { Events.emplace_back(AEvent, AData); },
                            AMaxLine);
  for (const std::string& Piece : APieces) Parser.Feed(Piece);
  return Events;
}

// A whole event with its closing blank line; after bad input, its arrival shows the parser still
// works.
const std::string Put = "event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n";

TEST(EventStreamParserTest, OneEventInOnePiece) {
  TEvents Events;
  TEventStreamParser Parser([&](const std::string& AEvent, const std::string& AData) { Events.emplace_back(AEvent, AData); });
  Parser.Feed(Put);
  EXPECT_EQ(Events, (TEvents{{"put", R"({"path":"/","data":null})"}}));
  EXPECT_EQ(Parser.PendingBytes(), 0u);
}

TEST(EventStreamParserTest, BytesSplitAnywhereGiveTheSameEvents) {
  const std::string Stream = Put + "event: keep-alive\r\ndata: null\r\n\r\n" + "event: patch\rdata: {\"a\":1}\r\r";
  const TEvents Expected = {{"put", R"({"path":"/","data":null})"}, {"keep-alive", "null"}, {"patch", R"({"a":1})"}};
  for (size_t Split = 0; Split <= Stream.size(); ++Split) {
    EXPECT_EQ(Parse({Stream.substr(0, Split), Stream.substr(Split)}), Expected) << "split at " << Split;
  }
  std::vector<std::string> Bytes;
  for (char C : Stream) Bytes.emplace_back(1, C);
  EXPECT_EQ(Parse(Bytes), Expected) << "byte by byte";

  // A line past the limit is dropped with its event also when it arrives whole in one piece.
  const std::string Long = "event: put\ndata: " + std::string(60, 'x') + "\n\n" + Put;
  const TEvents OnlyThePut = {{"put", R"({"path":"/","data":null})"}};
  for (size_t Split = 0; Split <= Long.size(); ++Split) {
    // With a limit of 50, the line "data: " plus 60 x's is 66 bytes, so its event is lost and only
    // the Put after it arrives, wherever the cut falls.
    EXPECT_EQ(Parse({Long.substr(0, Split), Long.substr(Split)}, 50), OnlyThePut) << "split at " << Split;
  }
}

TEST(EventStreamParserTest, EveryCompleteEventOfAPieceIsDeliveredAtOnceInOrder) {
  TEvents Events;
  TEventStreamParser Parser([&](const std::string& AEvent, const std::string& AData) { Events.emplace_back(AEvent, AData); });
  Parser.Feed("event: put\ndata: 1\n\nevent: patch\ndata: 2\n\nevent: put\ndata: 3\n\nevent: pa");
  EXPECT_EQ(Events, (TEvents{{"put", "1"}, {"patch", "2"}, {"put", "3"}}));
  // The unfinished "event: pa" is 9 bytes, held for the next Feed; the three whole events before
  // it were already delivered.
  EXPECT_EQ(Parser.PendingBytes(), 9u);
}

TEST(EventStreamParserTest, FieldsAndValues) {
  struct TCase {
    const char* Name;
    std::string Stream;
    TEvents Expected;
  };
  // A field without a colon has an empty value, so a bare "data" gives the put an empty body; an
  // event with no name or an empty one is dropped, and one without its closing blank line is never
  // delivered.
  const TCase Cases[] = {
      {"no blank after the colon", "event:put\ndata:{}\n\n", {{"put", "{}"}}},
      {"only one blank is removed", "event:  put\ndata:  x\n\n", {{" put", " x"}}},
      {"colons in the data", "event: put\ndata: {\"a\":\"b:c\"}\n\n", {{"put", "{\"a\":\"b:c\"}"}}},
      {"several data lines", "event: put\ndata: a\ndata: b\n\n", {{"put", "a\nb"}}},
      {"comments and other fields", ": hello\nid: 7\nevent: put\nretry: 10\ndata: x\n\n", {{"put", "x"}}},
      {"a field without a colon", "event\nevent: put\ndata\n\n", {{"put", ""}}},
      {"no event name: dropped", "data: orphan\n\nevent: put\ndata: y\n\n", {{"put", "y"}}},
      {"an empty name: dropped", "event:\ndata: z\n\n", {}},
      {"blank lines between events", "\n\n\nevent: put\ndata: 1\n\n\n\n", {{"put", "1"}}},
      {"an unfinished event", "event: put\ndata: 1\n", {}},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(Parse({Case.Stream}), Case.Expected) << Case.Name;
}

TEST(EventStreamParserTest, HugeAndMalformedInputIsSurvived) {
  // A line longer than the limit is dropped up to its end; the stream goes on after it.
  const std::string Huge(5000, 'x');
  // The data line is "data: " plus 2000 and twice 5000 x's, far past 4096 and spread over three
  // pieces; it is skipped to its newline and the next event still arrives.
  EXPECT_EQ(Parse({"event: put\ndata: " + Huge.substr(0, 2000), Huge, Huge, "\n\nevent: put\ndata: ok\n\n"}, 4096),
            (TEvents{{"put", "ok"}}));
  std::mt19937 Random(42);
  std::string Noise(1 << 16, '\0');
  for (char& C : Noise) C = static_cast<char>(Random());
  // Random bytes from a fixed seed must not throw or crash; what they yield is not checked.
  Parse({Noise, Noise, Put});
  // The blank lines close whatever the noise left open, so the last event delivered is the Put.
  EXPECT_EQ(Parse({Noise, "\n\n", Put}).back(), (std::pair<std::string, std::string>{"put", R"({"path":"/","data":null})"}));
}

TEST(EventStreamParserTest, AnEventPastItsLimitIsDroppedReportedAndHoldsNoMemory) {
  TEvents Events;
  std::vector<std::string> Dropped;
  TEventStreamParser Parser([&](const std::string& AEvent, const std::string& AData) { Events.emplace_back(AEvent, AData); },
                            /*AMaxLineLength=*/100, /*AMaxEventLength=*/1000);
  Parser.SetOnDropped([&](const std::string& AReason) { Dropped.push_back(AReason); });
  // Endless short data lines without the blank line that ends an event.
  Parser.Feed("event: put\n");
  for (int I = 0; I < 10000; ++I) Parser.Feed("data: " + std::string(50, 'x') + "\n");
  // The growing event passes its 1000 bytes after some twenty of these lines and is dropped; what
  // stays pending is at most one line, not the 10000 fed.
  EXPECT_LE(Parser.PendingBytes(), 100u) << "the dropped event's data is not kept";
  // A line that grows past its limit across pieces.
  Parser.Feed("\nevent: put\ndata: " + std::string(80, 'y'));
  Parser.Feed(std::string(80, 'y'));
  Parser.Feed("\n\nevent: put\ndata: after\n\n");
  EXPECT_EQ(Events, (TEvents{{"put", "after"}}));
  // The oversized event is reported once, not once for each line fed after it passed the limit,
  // and before the long line.
  EXPECT_EQ(Dropped, (std::vector<std::string>{"an event larger than 1000 bytes", "a line longer than 100 bytes"}));
}

}  // namespace
