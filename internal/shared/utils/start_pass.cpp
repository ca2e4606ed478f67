/*
 * Keeps a list of named start steps, runs them in order and tells which did not take. Add and
 * LeaveOut shape the list, Run marks each step whose start returned, and Unstarted and
 * CheckStarted read those marks. Nothing here locks.
 */
#include "internal/shared/utils/start_pass.hpp"

#include <algorithm>

namespace tavok::shared::utils {

void StartPass::Add(std::string name, std::function<void()> start, std::function<bool()> started) {
  if (run_) throw std::logic_error("StartPass: " + name + " added after the pass ran");
  if (!start) throw std::invalid_argument("StartPass: no start for " + name);
  const bool known = std::any_of(steps_.begin(), steps_.end(), [&](const Step& s) { return s.name == name; });
  if (known) throw std::invalid_argument("StartPass: " + name + " added twice");
  steps_.push_back(Step{std::move(name), std::move(start), std::move(started)});
}

void StartPass::LeaveOut(const std::string& name) {
  for (auto& step : steps_) {
    if (step.name == name) {
      // The step stays in the list, so Names still gives it and Unstarted reports it after Run.
      step.left_out = true;
      return;
    }
  }
  throw std::invalid_argument("StartPass: no step " + name);
}

void StartPass::Run() {
  if (run_) throw std::logic_error("StartPass: run twice");
  // Set before the first step, so a pass that threw halfway cannot be run again and start the
  // earlier parts twice.
  run_ = true;
  for (auto& step : steps_) {
    if (step.left_out) continue;
    step.start();
    // Not reached when start throws: that step and those after it stay unstarted.
    step.ran = true;
  }
}

std::vector<std::string> StartPass::Names() const {
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (const auto& step : steps_) names.push_back(step.name);
  return names;
}

std::vector<std::string> StartPass::Unstarted() const {
  std::vector<std::string> names;
  for (const auto& step : steps_) {
    if (!step.ran || (step.started && !step.started())) names.push_back(step.name);
  }
  return names;
}

void StartPass::CheckStarted() const {
  const auto unstarted = Unstarted();
  if (!unstarted.empty()) throw std::logic_error(unstarted.front() + " was not started");
}

}  // namespace tavok::shared::utils
