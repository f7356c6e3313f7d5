// The simulated car's network: it offers ICE on the simulator's own address alone (loopback by
// default), UDP only, so that a local track opens no port on the machine's other networks and
// listens on no TCP port.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "sim/WebRtcPeer.h"

using namespace kva;
using namespace std::chrono_literals;

namespace {

TEST(CarNetworkTest, TheCarOffersItsOwnAddressAloneOverUdp) {
  struct TCase {
    const char* Name;
    sim::TWebRtcPeerOptions Options;
    std::string Address;
  };
  sim::TWebRtcPeerOptions Default{.Width = 160, .Height = 120}, Elsewhere = Default;
  Elsewhere.IceAddress = "127.0.0.2";  // on loopback too: no network needs making
  const TCase Cases[] = {{"the local track's car: loopback", Default, "127.0.0.1"},
                         {"a simulator served on another address: that one", Elsewhere, "127.0.0.2"}};
  for (const TCase& Case : Cases) {
    std::mutex Lock;
    std::vector<std::string> Candidates;
    sim::TWebRtcPeer Peer(Case.Options);
    Peer.SetOnIceCandidate([&](int, const std::string& ACandidate) {
      std::lock_guard Guard(Lock);
      Candidates.push_back(ACandidate);
    });
    Peer.Start();
    Peer.CreateOffer();
    ASSERT_TRUE(test::WaitUntil([&] {
      std::lock_guard Guard(Lock);
      return !Candidates.empty();
    })) << Case.Name;
    std::this_thread::sleep_for(500ms);  // the rest of the gathering
    std::lock_guard Guard(Lock);
    for (const std::string& Candidate : Candidates) {
      EXPECT_NE(Candidate.find(" " + Case.Address + " "), std::string::npos) << Case.Name << ": " << Candidate;
      EXPECT_EQ(Candidate.find("TCP"), std::string::npos) << Case.Name << ": " << Candidate;
      EXPECT_EQ(Candidate.find("tcptype"), std::string::npos) << Case.Name << ": " << Candidate;
    }
  }
}

}  // namespace
