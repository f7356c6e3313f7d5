// Events: a callback bound to a receiver, raised with the sender first.
// Event properties are named On<Event>, their setters SetOn<Event>, the raisers DoOn<Event>.
// An unassigned event is skipped. Events are assigned before the raising object starts its
// threads; raising is then safe from any thread.
//
// An event holds its receiver raw: the receiver owns the raiser (or outlives its owner), and the
// raiser's end stops the raising. Where a raiser's thread may outlive that order, its owner
// guards the callbacks with a TLifetime (platform/Lifetime.h).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace kva {

template <typename Signature>
class TEvent;

template <typename... Args>
class TEvent<void(Args...)> {
public:
  TEvent() = default;

  // Binds a method of a receiver object, like a method pointer bound to its object.
  template <typename TReceiver, typename TMethod>
  TEvent(TReceiver* AReceiver, TMethod AMethod)
      : FCall([AReceiver, AMethod](Args... AArgs) { (AReceiver->*AMethod)(std::forward<Args>(AArgs)...); }) {}

  // Binds any callable (another event is copied, not wrapped).
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TEvent> &&
                                                    std::is_invocable_v<F&, Args...>>>
  TEvent(F&& ACall) : FCall(std::forward<F>(ACall)) {}

  bool Assigned() const { return static_cast<bool>(FCall); }
  explicit operator bool() const { return Assigned(); }

  void operator()(Args... AArgs) const {
    if (FCall) FCall(std::forward<Args>(AArgs)...);
  }

private:
  std::function<void(Args...)> FCall;
};

}  // namespace kva
