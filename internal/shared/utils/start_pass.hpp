#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavok::shared::utils {

// Thrown by a part that runs threads when it is used before it was
// started; the text names the part.
class NotStarted : public std::logic_error {
 public:
  explicit NotStarted(const std::string& part) : std::logic_error(part + " used before it was started") {}
};

// The parts of the process that run threads of their own, in the order they
// are to start: the composition adds each part where it builds it (so what
// a part posts to starts before it), and the server command runs the pass
// once, before serving. Beside the ordered shutdown, this is the one place
// threads start; a part's constructor starts none.
//
// A part the pass was to start and did not (its step was left out, or its
// start did not take) is named by Unstarted(): the server refuses to serve
// then, for a part that never started fails quietly (a hub without its
// checker times no agent out, a channel without its receiver hears no
// other process).
class StartPass {
 public:
  // Adds a step after those added before. `started`, when given, says
  // whether the part runs; without it the step counts as started once its
  // start returned.
  void Add(std::string name, std::function<void()> start, std::function<bool()> started = nullptr);

  // A part with Start() (and, where it has one, Started()), held until the
  // pass is dropped.
  template <typename T>
  void Add(std::string name, std::shared_ptr<T> part) {
    if (!part) throw std::invalid_argument("StartPass: no part for " + name);
    std::function<bool()> started;
    if constexpr (requires(const T& p) { p.Started(); }) {
      started = [part] { return part->Started(); };
    }
    Add(
        std::move(name), [part] { part->Start(); }, std::move(started));
  }

  // Leaves the named step out of Run, as a pass that forgot it would (the
  // start-up check's tests); std::invalid_argument when there is no such
  // step.
  void LeaveOut(const std::string& name);

  // Runs every step once, in the order added; a step's failure is thrown
  // and the steps after it do not run. A second call throws
  // std::logic_error.
  void Run();

  // The steps, in their order.
  std::vector<std::string> Names() const;
  // The steps whose part does not run, in their order: every step before
  // Run.
  std::vector<std::string> Unstarted() const;

  // Throws std::logic_error ("<name> was not started") naming the first
  // step in Unstarted().
  void CheckStarted() const;

 private:
  struct Step {
    std::string name;
    std::function<void()> start;
    std::function<bool()> started;
    bool left_out = false;
    bool ran = false;
  };
  std::vector<Step> steps_;
  bool run_ = false;
};

}  // namespace tavok::shared::utils
