/*
 * Tests the UDP socket helpers. DropsInTable picks a socket's drop count out of a table in the
 * kernel's UDP listing format, found by its inode. On a real loopback socket, EnlargeReceiveBuffer
 * reports the buffer it was granted and ReceiveDrops counts the datagrams discarded for lack of
 * room.
 */
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace kva {
namespace {

TEST(UdpSocketTest, DropsAreReadFromTheSocketsLineOfTheTable) {
  const std::string Heading =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
  // Two sockets, with inodes 442622 and 442623; the drops field is the last on each line, 1999 and
  // 0.
  const std::string Two = Heading +
                          " 4746: 0100007F:CA67 00000000:0000 07 00000000:00000900 00:00000000 00000000     0        0 442622 2 "
                          "00000000ed1bd186 1999\n"
                          "12959: 00000000:EA7C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 442623 2 "
                          "000000009d6d235e 0\n";
  const struct {
    const char* Name;
    std::string Table;
    uint64_t Inode;
    // nullopt when no line has the inode or that line is too short or malformed; 0 is a real
    // count, distinct from none.
    std::optional<uint64_t> Drops;
  } Cases[] = {
      {"the first socket", Two, 442622, 1999},
      {"the second, none dropped", Two, 442623, 0},
      {"not in the table", Two, 1, std::nullopt},
      {"the heading only", Heading, 442622, std::nullopt},
      {"empty", "", 442622, std::nullopt},
      {"a line cut short", Heading + " 4746: 0100007F:CA67 00000000:0000 07 00000000:00000900 00:00000000 00000000 0 0 442622\n",
       442622, std::nullopt},
      {"a field that is no number", Heading + " 4746: 0100007F:CA67 00000000:0000 07 0:0 00:0 0 0 0 x 2 0 5\n", 0,
       std::nullopt},
  };
  for (const auto& Case : Cases) EXPECT_EQ(DropsInTable(Case.Table, Case.Inode), Case.Drops) << Case.Name;
}

TEST(UdpSocketTest, ASocketGetsTheBufferItAsksForAndItsDropsAreCounted) {
  const int Receiver = socket(AF_INET, SOCK_DGRAM, 0), Sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(Receiver, 0);
  ASSERT_GE(Sender, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(Receiver, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  socklen_t Length = sizeof Address;
  ASSERT_EQ(getsockname(Receiver, reinterpret_cast<sockaddr*>(&Address), &Length), 0);
  EXPECT_EQ(ReceiveDrops(Receiver), 0u);

  // The kernel reports twice what it grants (its bookkeeping); without the right to pass the
  // system's limit, the limit is what a process gets.
  int Limit = 0;
  // Limit stays 0 if the file cannot be read; then min(8 MiB, 0) is 0 and the check below asks
  // only that Granted is not negative.
  std::ifstream("/proc/sys/net/core/rmem_max") >> Limit;
  const int Granted = EnlargeReceiveBuffer(Receiver, 8 << 20);
  // With 8 MiB asked and a limit of, say, 200000, Granted must be at least 400000; with a limit
  // above 4 MiB, the full 8 MiB.
  EXPECT_GE(Granted, std::min(8 << 20, 2 * Limit));

  // A buffer as small as the kernel allows, filled by datagrams nobody reads.
  EXPECT_GT(EnlargeReceiveBuffer(Receiver, 1), 0);
  const std::string Datagram(1000, 'x');
  for (int I = 0; I < 500; ++I) {
    // Sends are not checked; 500 datagrams of 1000 bytes far exceed the minimum buffer, so most of
    // them must be dropped.
    sendto(Sender, Datagram.data(), Datagram.size(), 0, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
  }
  const auto Drops = ReceiveDrops(Receiver);
  ASSERT_TRUE(Drops.has_value());
  EXPECT_GT(*Drops, 400u);
  close(Sender);
  close(Receiver);
  // Once closed, the descriptor no longer names a socket, so no count is found.
  EXPECT_EQ(ReceiveDrops(Receiver), std::nullopt) << "a closed descriptor";
}

}  // namespace
}  // namespace kva
