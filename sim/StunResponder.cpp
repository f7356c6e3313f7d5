/*
 * Runs a UDP STUN responder on a thread of its own. The constructor binds the socket and starts
 * Serve, which answers each binding request with the sender's address as XOR-MAPPED-ADDRESS. The
 * destructor sets FStopping and joins the thread before it closes the socket.
 */
#include "StunResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kva::sim {

namespace {

constexpr uint32_t MagicCookie = 0x2112A442;
constexpr uint16_t BindingRequest = 0x0001, BindingSuccess = 0x0101, XorMappedAddress = 0x0020;

void Put16(uint8_t* AAt, uint16_t AValue) {
  AAt[0] = static_cast<uint8_t>(AValue >> 8);
  AAt[1] = static_cast<uint8_t>(AValue);
}

}  // namespace

TStunResponder::TStunResponder(int APort, const std::string& AHost) {
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(APort));
  socklen_t Length = sizeof Address;
  // getsockname reads the bound address back, so with port 0 FPort holds the port the system
  // chose.
  if (FSocket < 0 || ::inet_pton(AF_INET, AHost.c_str(), &Address.sin_addr) != 1 ||
      ::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
    if (FSocket >= 0) ::close(FSocket);
    throw std::runtime_error("kva-tracksim: cannot serve STUN on " + AHost + ":" + std::to_string(APort));
  }
  FPort = ntohs(Address.sin_port);
  FThread = std::thread([this] { Serve(); });
}

TStunResponder::~TStunResponder() {
  // Serve polls with a 100 ms timeout, so the join waits about that long at most after FStopping
  // is set.
  FStopping = true;
  FThread.join();
  ::close(FSocket);
}

void TStunResponder::Serve() {
  uint8_t Request[1500];
  while (!FStopping) {
    pollfd Poll{FSocket, POLLIN, 0};
    // A timeout or a poll error loops back, so FStopping is checked again.
    if (::poll(&Poll, 1, 100) <= 0) continue;
    sockaddr_in From{};
    socklen_t FromLength = sizeof From;
    const ssize_t Size =
        ::recvfrom(FSocket, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&From), &FromLength);
    // A binding request: type, length, the magic cookie, a 12-byte transaction id.
    if (Size < 20 || ((Request[0] << 8) | Request[1]) != BindingRequest) continue;
    // Copying into a local avoids an unaligned 32-bit read from the byte buffer.
    uint32_t Cookie;
    std::memcpy(&Cookie, Request + 4, 4);
    if (ntohl(Cookie) != MagicCookie) continue;
    uint8_t Response[32] = {};
    Put16(Response, BindingSuccess);
    // The message length counts only the attributes: one of 4 header bytes and 8 value bytes. With
    // the 20-byte header that makes 32 bytes in all.
    Put16(Response + 2, 12);
    std::memcpy(Response + 4, Request + 4, 16);  // the cookie and the transaction id
    Put16(Response + 20, XorMappedAddress);
    Put16(Response + 22, 8);
    Response[25] = 0x01;  // IPv4
    // The port is XORed with the cookie's high 16 bits and the address with the whole cookie; byte
    // 24 stays zero.
    Put16(Response + 26, static_cast<uint16_t>(ntohs(From.sin_port) ^ (MagicCookie >> 16)));
    const uint32_t Address = ntohl(From.sin_addr.s_addr) ^ MagicCookie;
    Put16(Response + 28, static_cast<uint16_t>(Address >> 16));
    Put16(Response + 30, static_cast<uint16_t>(Address));
    ::sendto(FSocket, Response, sizeof Response, 0, reinterpret_cast<sockaddr*>(&From), FromLength);
  }
}

}  // namespace kva::sim
