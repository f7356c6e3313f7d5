// What Linux tells of a UDP socket's receive side: its buffer made large enough for a video
// stream, and the datagrams it dropped because the buffer was full (which the program never
// sees: to it they are packets lost on the network).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kva {

// Asks for a receive buffer of ABytes for the socket AFd: beyond the system's limit
// (net.core.rmem_max) where the process may (CAP_NET_ADMIN), within it otherwise. Gives the
// size the kernel granted (what it reports, which counts its own bookkeeping), 0 on failure.
int EnlargeReceiveBuffer(int AFd, int ABytes);

// The datagrams the socket AFd dropped, from /proc/net/udp and /proc/net/udp6; nothing when
// the socket is not found there.
std::optional<uint64_t> ReceiveDrops(int AFd);

// The drops of the socket with inode AInode in a table as /proc/net/udp writes it (a heading
// line, then one line a socket, its inode the tenth field and its drops the thirteenth).
std::optional<uint64_t> DropsInTable(std::string_view ATable, uint64_t AInode);

}  // namespace kva
