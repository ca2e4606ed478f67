#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavok::shared::utils {

// Thrown by a relay asked to serve before it is bound, and by the start-up
// check; the text names the relay.
class RelayUnbound : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the start-up check sees of any relay.
class RelayBase {
 public:
  explicit RelayBase(std::string name) : name_(std::move(name)) {}
  virtual ~RelayBase() = default;
  RelayBase(const RelayBase&) = delete;
  RelayBase& operator=(const RelayBase&) = delete;

  const std::string& Name() const { return name_; }
  virtual bool Bound() const = 0;
  // Lets go of the target. The target may hold what holds the relay (that
  // is why there is a relay), so the composition's parts are freed only
  // once this is called. Only after everything that serves through the
  // relay has stopped: reads take no lock.
  virtual void Release() = 0;
  // Throws RelayUnbound when not bound.
  void CheckBound() const {
    if (!Bound()) ThrowUnbound();
  }

 protected:
  [[noreturn]] void ThrowUnbound() const { throw RelayUnbound(name_ + " is not bound"); }

 private:
  std::string name_;
};

// The one late binding of the composition: where two parts need each other
// (the agent hub and the handlers that push through it), the part built
// first holds a relay, and the relay is bound, once, to the part built
// later, before anything is served. Until then it refuses to serve: every
// use throws RelayUnbound naming it, so a binding that was forgotten shows
// at once instead of doing nothing. Binding is the only write; reads after
// it take no lock.
template <typename T>
class Relay final : public RelayBase {
 public:
  explicit Relay(std::string name) : RelayBase(std::move(name)) {}

  static std::shared_ptr<Relay> New(std::string name) { return std::make_shared<Relay>(std::move(name)); }

  // Once, with a target; a second binding or an empty target is a fault of
  // the composition.
  void Bind(std::shared_ptr<T> target) {
    if (!target) throw std::invalid_argument(Name() + " bound to nothing");
    std::lock_guard lock(bind_mu_);
    if (bound_.load(std::memory_order_relaxed)) throw std::logic_error(Name() + " is already bound");
    target_ = std::move(target);
    bound_.store(true, std::memory_order_release);
  }

  bool Bound() const override { return bound_.load(std::memory_order_acquire); }

  void Release() override {
    std::lock_guard lock(bind_mu_);
    bound_.store(false, std::memory_order_release);
    target_.reset();
  }

  T& Get() const { return *Target(); }
  const std::shared_ptr<T>& Target() const {
    CheckBound();
    return target_;
  }

 private:
  std::mutex bind_mu_;
  std::atomic<bool> bound_{false};
  std::shared_ptr<T> target_;
};

// Throws RelayUnbound naming the first relay of the list that is not bound.
void CheckRelaysBound(const std::vector<std::shared_ptr<RelayBase>>& relays);

}  // namespace tavok::shared::utils
