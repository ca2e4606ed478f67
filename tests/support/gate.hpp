#pragma once

#include <future>

namespace tavok::testing {

// A gate that threads wait at until the test opens it, once; every wait
// after that passes at once.
class Gate {
 public:
  void Wait() const { opened_.wait(); }
  void Open() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

}  // namespace tavok::testing
