/*
 * Checks a pass that runs named start steps once, in the order they were added, and can then tell
 * which of them are not started. A step is either a part with a Start method or a plain callable.
 * Steps are added or left out before Run; a later Add or a second Run throws. Unstarted lists what
 * is missing, and CheckStarted throws naming the first of these.
 */
#include "internal/shared/utils/start_pass.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavok::shared::utils {
namespace {

// A part that records its start; `takes` says whether the start takes.
struct Part {
  Part(std::vector<std::string>& log, std::string name, bool takes = true)
      : log(log), name(std::move(name)), takes(takes) {}
  // The call is logged even when the start does not take, so the log shows what was run and
  // `started` shows what came of it.
  void Start() {
    log.push_back(name);
    started = takes;
  }
  bool Started() const { return started; }
  // A reference to the test's own vector, shared by its parts to record one common order. The
  // vector is declared before the pass so that it outlives them.
  std::vector<std::string>& log;
  std::string name;
  bool takes;
  bool started = false;
};

// A part with no Started(): started once its start returned.
struct PlainPart {
  void Start() { ++starts; }
  int starts = 0;
};

TEST(StartPassTest, StartsInTheOrderAddedAndNamesWhatDidNotStart) {
  std::vector<std::string> log;
  StartPass pass;
  pass.Add("a", std::make_shared<Part>(log, "a"));
  pass.Add("b", std::make_shared<Part>(log, "b", /*takes=*/false));
  auto plain = std::make_shared<PlainPart>();
  pass.Add("c", plain);
  pass.Add("d", std::make_shared<Part>(log, "d"));
  // Leaving a step out keeps it in the list: "d" is never run, yet it is still reported as
  // unstarted below.
  pass.LeaveOut("d");

  EXPECT_EQ(pass.Unstarted(), (std::vector<std::string>{"a", "b", "c", "d"})) << "nothing runs before the pass";
  pass.Run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"})) << "in order, the step left out not run";
  EXPECT_EQ(plain->starts, 1);
  // "b" ran but its Started() stayed false. "c" has no Started(), so the return of its Start is
  // enough.
  EXPECT_EQ(pass.Unstarted(), (std::vector<std::string>{"b", "d"})) << "a start that did not take, a step left out";
  try {
    pass.CheckStarted();
    ADD_FAILURE() << "the check passed with parts unstarted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "b was not started");
  }
  EXPECT_THROW(pass.Run(), std::logic_error) << "a second run";
  EXPECT_THROW(pass.Add("e", std::make_shared<PlainPart>()), std::logic_error) << "added after the run";
}

TEST(StartPassTest, AFailingStartEndsThePassThere) {
  std::vector<std::string> log;
  StartPass pass;
  pass.Add("a", std::make_shared<Part>(log, "a"));
  // A bare callable as a step, which counts as started only if it returns.
  pass.Add("broken", [] { throw std::runtime_error("no Redis"); });
  pass.Add("c", std::make_shared<Part>(log, "c"));
  EXPECT_THROW(pass.Run(), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  // "broken" threw and "c" was never reached, so both are unstarted, while "a" keeps its started
  // state.
  EXPECT_EQ(pass.Unstarted(), (std::vector<std::string>{"broken", "c"}));
}

TEST(StartPassTest, RefusesAMalformedStep) {
  StartPass pass;
  pass.Add("a", [] {});
  EXPECT_THROW(pass.Add("a", [] {}), std::invalid_argument) << "a name twice";
  // The names "b" and "c" are new, so these refusals come from the empty function and the null
  // pointer and not from a repeated name.
  EXPECT_THROW(pass.Add("b", std::function<void()>()), std::invalid_argument) << "no start";
  EXPECT_THROW(pass.Add("c", std::shared_ptr<PlainPart>()), std::invalid_argument) << "no part";
  EXPECT_THROW(pass.LeaveOut("z"), std::invalid_argument) << "an unknown step";
}

TEST(NotStartedTest, NamesThePart) {
  EXPECT_STREQ(NotStarted("agent hub").what(), "agent hub used before it was started");
}

}  // namespace
}  // namespace tavok::shared::utils
