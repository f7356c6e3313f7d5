// A STUN server on loopback: it answers every binding request with the address it came from
// (XOR-MAPPED-ADDRESS), as a public STUN server answers a host on the open internet, so that
// the agent's ICE gathering on the local track ends as it does with a real server.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kva::sim {

class TStunResponder {
public:
  // Listens on AHost:APort (0: any free port); raises std::runtime_error when it cannot.
  explicit TStunResponder(int APort, const std::string& AHost = "127.0.0.1");
  ~TStunResponder();
  TStunResponder(const TStunResponder&) = delete;
  TStunResponder& operator=(const TStunResponder&) = delete;

  int Port() const { return FPort; }

private:
  void Serve();

  int FSocket = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::thread FThread;
};

}  // namespace kva::sim
