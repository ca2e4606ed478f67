#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace tavok::shared {

// Key of a context value. Each key object is its own identity, so a package
// that keeps its key private owns the value stored under it.
template <typename T>
struct ContextKey {
  const char* name;
};

// A small immutable carrier of request-scoped values, cancellation and a
// deadline, passed by value as the first argument of every store and use-case
// operation. Copies are cheap (two shared pointers).
class Context {
 public:
  static Context Background() { return Context(); }

  template <typename T>
  Context WithValue(const ContextKey<T>& key, std::shared_ptr<T> value) const {
    Context next = *this;
    next.values_ = std::make_shared<Node>(Node{&key, std::move(value), values_});
    return next;
  }

  template <typename T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    for (const Node* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return std::static_pointer_cast<T>(n->value);
    }
    return nullptr;
  }

  // A child that is cancelled by the returned canceller or when this one is.
  struct Canceller {
    std::shared_ptr<std::atomic<bool>> flag;
    void operator()() const {
      if (flag) flag->store(true);
    }
  };
  std::pair<Context, Canceller> WithCancel() const {
    Context next = *this;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    next.cancel_ = std::make_shared<CancelNode>(CancelNode{flag, cancel_});
    return {next, Canceller{flag}};
  }

  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const {
    Context next = *this;
    if (!next.deadline_ || deadline < *next.deadline_) next.deadline_ = deadline;
    return next;
  }
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const {
    return WithDeadline(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  bool Cancelled() const {
    for (const CancelNode* n = cancel_.get(); n != nullptr; n = n->parent.get()) {
      if (n->flag->load()) return true;
    }
    return false;
  }
  bool Expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }

 private:
  struct Node {
    const void* key;
    std::shared_ptr<void> value;
    std::shared_ptr<const Node> parent;
  };
  struct CancelNode {
    std::shared_ptr<std::atomic<bool>> flag;
    std::shared_ptr<const CancelNode> parent;
  };

  std::shared_ptr<const Node> values_;
  std::shared_ptr<const CancelNode> cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace tavok::shared
