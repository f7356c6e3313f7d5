#include "Shared/PictureCompleteness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace kva {
namespace {

TEST(PictureCompletenessTest, APictureIsBrokenWhereItsPacketsWereGivenUpOrItWasCutShort) {
  // The packets as the jitter buffer hands them on: "a", "b"... a packet of that picture, "A"...
  // its final one (the marker), "x" packets given up; then the pictures that came broken, and
  // of those the ones that lost only a tail the car dropped.
  const struct {
    const char* Name;
    std::string Stream;
    std::string Broken;
    std::string CutShort;
  } Cases[] = {
      {"nothing lost", "aaAbBcccC", "", ""},
      {"a loss inside a picture", "aaxaAbB", "a", ""},
      {"a picture's first packets: that picture", "aAxbbBcC", "b", ""},
      {"a picture's final packet: that picture and the next (the loss could be either's)", "aaxbbBcC", "ab", ""},
      {"a whole picture lost: the next, which refers to it", "aAxcC", "c", ""},
      {"retransmissions came in time: nothing", "aaaAbbbB", "", ""},
      {"losses in a row", "aAxxxbBcC", "b", ""},
      {"the stream's first packets are nobody's", "xaAbB", "a", ""},
      {"a picture cut short, nothing missing in the numbering: that picture", "aAbbcC", "b", "b"},
      {"a picture that lost packets and was cut short counts as lost", "aAbxbcC", "b", ""},
      {"a car that never marks a final packet is not judged by it", "aabbcc", "", ""},
  };
  for (const auto& Case : Cases) {
    TPictureCompleteness Completeness;
    for (const char Step : Case.Stream) {
      if (Step == 'x') {
        Completeness.Lost();
      } else {
        const auto Picture = static_cast<uint64_t>(std::tolower(Step));
        Completeness.Packet(Picture, static_cast<uint32_t>(Picture * 3000), std::isupper(Step) != 0);
      }
    }
    std::string Broken, CutShort;
    for (char Picture = 'a'; Picture <= 'e'; ++Picture) {
      if (!Completeness.Whole(static_cast<uint64_t>(Picture))) Broken += Picture;
      if (Completeness.CutShort(static_cast<uint64_t>(Picture))) CutShort += Picture;
    }
    EXPECT_EQ(Broken, Case.Broken) << Case.Name;
    EXPECT_EQ(CutShort, Case.CutShort) << Case.Name;
  }
}

TEST(PictureCompletenessTest, ARetransmittedPacketWithAPtsOfItsOwnStaysInItsPicture) {
  // The jitter buffer times a retransmission apart from its picture's other packets: the RTP
  // time stamp says which picture it belongs to.
  TPictureCompleteness Completeness;
  Completeness.Packet(0, 0, true);
  Completeness.Packet(1000, 3000, false);
  Completeness.Packet(1003, 3000, false);  // the retransmission
  Completeness.Packet(1000, 3000, true);
  Completeness.Packet(2000, 6000, true);
  for (const uint64_t Picture : {1000u, 1003u, 2000u}) EXPECT_TRUE(Completeness.Whole(Picture)) << Picture;
}

TEST(PictureCompletenessTest, OnlyTheNewestBrokenPicturesAreKept) {
  TPictureCompleteness Completeness;
  for (uint64_t Picture = 1; Picture <= 100; ++Picture) {
    Completeness.Lost();
    Completeness.Packet(Picture, static_cast<uint32_t>(Picture * 3000), true);
  }
  EXPECT_TRUE(Completeness.Whole(1)) << "forgotten";
  EXPECT_FALSE(Completeness.Whole(100));
  EXPECT_FALSE(Completeness.Whole(100 - TPictureCompleteness::KeptBroken + 1));
}

}  // namespace
}  // namespace kva
