// What the car and the queue write to the database, as the two listeners hand it to the
// signalling session: queue-entry events and remote-session events (the car's offers,
// answers, candidates, "close"), in any order and form. Each message of the input is
// "<q|r><event name> <data>": q for the queue entry's listener, r for the remote session's.
#include <string>
#include <thread>

#include "Shared/libKVASignalingClient3.h"
#include "fuzz/FuzzCommon.h"
#include "fuzz/SignallingProbe.h"
#include "platform/MainThread.h"

using namespace kva;
using kva::fuzz::Check;

namespace {

TKvaSignalingManager* Manager;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::DiscardLog();
  // The session belongs to the main thread, which never pumps here: a car assignment the
  // queue hands over stays queued (no stream is opened) and goes with the session.
  MainThread().BindToCurrentThread();
  Manager = new TKvaSignalingManager("fuzz-host", TSignallingProbe::UnreachableService());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const auto Messages = fuzz::Messages(AData, ASize);
  TKvaSignalingSession Session(*Manager);
  Session.SetOnRemoteDescription(TKvaSignalingSession::TOnRemoteDescription(
      [](TKvaSignalingSession*, const std::string& AType, const std::string&) {
        Check(AType == "offer" || AType == "answer");
      }));

  // The listeners' thread: not the main thread, as on the network.
  std::thread Listener([&] {
    for (std::string_view Message : Messages) {
      const bool Queue = !Message.empty() && Message[0] == 'q';
      if (!Message.empty()) Message.remove_prefix(1);
      const auto [Event, Data] = fuzz::FirstWord(Message);
      if (Queue) {
        TSignallingProbe::QueueEvent(Session, std::string(Event), std::string(Data));
      } else {
        TSignallingProbe::RemoteSessionEvent(Session, std::string(Event), std::string(Data));
      }
    }
  });
  Listener.join();
  return 0;
}
