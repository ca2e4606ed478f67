// The composed server's late bindings and its start pass: every relay
// NewRouter makes is bound before it returns, every part that runs threads
// is started by the pass, and a relay left unbound or a part left unstarted
// is what the server command's start-up check names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/interfaces/cli/server/server_command.hpp"
#include "internal/interfaces/http/middleware/rate_limiter.hpp"
#include "internal/interfaces/http/router/router.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/shared/utils/relay.hpp"
#include "internal/shared/utils/start_pass.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

class CompositionTest : public UserAPITest {
 protected:
  std::set<std::string> RelayNames() const {
    std::set<std::string> names;
    for (const auto& relay : router_->relays) names.insert(relay->Name());
    return names;
  }
  // What the start-up check says: "" when every relay is bound.
  std::string StartUpRefusal() const {
    try {
      router_->CheckRelaysBound();
    } catch (const shared::utils::RelayUnbound& e) {
      return e.what();
    }
    return "";
  }
  // What the start-up check says of the start pass: "" when every part
  // started.
  std::string StartCheckRefusal() const {
    try {
      router_->starts.CheckStarted();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CompositionTest, EveryLateBindingIsBoundBeforeServing) {
  EXPECT_EQ(RelayNames(),
            (std::set<std::string>{"agent hub receivers", "agent notice receiver", "telegram polling handler"}));
  EXPECT_EQ(StartUpRefusal(), "");
}

// The parts in the order they start: what another part posts to or reads
// from starts before it. A part dropped from the pass, or one whose start
// does not take, shows here.
TEST_F(CompositionTest, EveryPartIsStartedInOrderBeforeServing) {
  EXPECT_EQ(router_->starts.Names(), (std::vector<std::string>{"store pool",
                                                               "intake pool",
                                                               "tokens pool",
                                                               "status pool",
                                                               "push pool",
                                                               "redis clock",
                                                               "invalidation bus",
                                                               "staging active set restore",
                                                               "agent hub",
                                                               "subscription event bus",
                                                               "agent record flush",
                                                               "node traffic buffer",
                                                               "node report committer",
                                                               "node traffic flush",
                                                               "subscription event receiver",
                                                               "quota checks due",
                                                               "node held traffic retry",
                                                               "administrator event hub",
                                                               "node websocket",
                                                               "event stream feeder",
                                                               "forward agent websocket",
                                                               "rule traffic buffer",
                                                               "forward held traffic retry",
                                                               "rule traffic flush",
                                                               "agent token rechecks",
                                                               "rate limiter",
                                                               "agents channel"}));
  EXPECT_EQ(router_->starts.Unstarted(), std::vector<std::string>{});
  EXPECT_EQ(StartCheckRefusal(), "");
}

// The server command's own steps come after the router's; the test adds
// them to a router of its own and does not run them.
TEST_F(CompositionTest, TheServerCommandStartsItsJobsAfterTheRouter) {
  auto router = interfaces::http::router::NewRouter(store_->DB(), cfg_, log_, overrides_);
  const auto before = router->starts.Names();
  interfaces::cli::server::AddScheduledStarts(*router, log_);
  auto names = router->starts.Names();
  ASSERT_GT(names.size(), before.size());
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"usage aggregation scheduler", "subscription start scheduler",
                                             "telegram bot", "telegram reminder scheduler"}));
  EXPECT_EQ(router->starts.Unstarted().size(), router->starts.Names().size()) << "nothing starts before the pass";
}

// How many threads of the process bear each of these names.
std::map<std::string, int> ThreadsNamed(const std::vector<std::string>& names) {
  std::map<std::string, int> counts;
  for (const auto& name : names) counts[name] = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && counts.count(name) > 0) ++counts[name];
  }
  return counts;
}

// Building the router starts none of its threads (the fixture's own, started
// router is the one thread of each name), and before the pass its parts
// refuse the uses that would otherwise be lost, each naming itself.
TEST_F(CompositionTest, ABuiltRouterRunsNothingUntilThePassAndRefusesUse) {
  const std::vector<std::string> names{"store-0",     "intake-0",   "tokens-0",    "status-0",      "push-0",
                                       "redis-clock", "inval-recv", "hub-checker", "admin-cleanup", "sse-feed",
                                       "node-ws-0",   "node-io-0",  "fwd-ws-0",    "rate-cleanup",  "agents-recv"};
  const auto before = ThreadsNamed(names);
  auto router = interfaces::http::router::NewRouter(store_->DB(), cfg_, log_, overrides_);
  EXPECT_EQ(ThreadsNamed(names), before);

  struct Use {
    std::string part;
    std::function<void()> use;
  };
  const std::vector<Use> uses{
      {"pool store", [&] { router->tasks->Post([] {}); }},
      {"agent hub", [&] { router->hub->AgentHub->RegisterNodeAgent(1, nullptr); }},
      {"administrator event hub",
       [&] { router->realtime->AdminHub->RegisterConnWithSubscription("c", 1, {}, {}, true, false); }},
      {"rate limiter", [&] { router->middleware.RateLimiter->Allow("127.0.0.1"); }},
  };
  for (const auto& u : uses) {
    try {
      u.use();
      ADD_FAILURE() << u.part << " was used before the pass";
    } catch (const shared::utils::NotStarted& e) {
      EXPECT_EQ(std::string(e.what()), u.part + " used before it was started");
    }
  }
  router->starts.Run();
  EXPECT_EQ(router->starts.Unstarted(), std::vector<std::string>{});
  EXPECT_TRUE(router->middleware.RateLimiter->Allow("127.0.0.1"));
}

class AgentHubLeftUnboundTest : public CompositionTest {
 protected:
  void Configure() override { overrides_.UnboundRelay = "agent hub receivers"; }
};

TEST_F(AgentHubLeftUnboundTest, TheStartUpCheckNamesTheUnboundRelay) {
  EXPECT_EQ(StartUpRefusal(), "agent hub receivers is not bound");
}

class PollingHandlerLeftUnboundTest : public CompositionTest {
 protected:
  void Configure() override { overrides_.UnboundRelay = "telegram polling handler"; }
};

TEST_F(PollingHandlerLeftUnboundTest, TheStartUpCheckNamesTheUnboundRelay) {
  EXPECT_EQ(StartUpRefusal(), "telegram polling handler is not bound");
}

// A hub left unstarted would time no agent out and renew no presence
// mark: the start-up check names it, and it takes no agent meanwhile.
class HubLeftUnstartedTest : public CompositionTest {
 protected:
  void Configure() override { overrides_.UnstartedPart = "agent hub"; }
};

TEST_F(HubLeftUnstartedTest, TheStartUpCheckNamesThePartLeftUnstarted) {
  EXPECT_EQ(router_->starts.Unstarted(), std::vector<std::string>{"agent hub"});
  EXPECT_EQ(StartCheckRefusal(), "agent hub was not started");
  try {
    router_->hub->AgentHub->RegisterNodeAgent(1, nullptr);
    ADD_FAILURE() << "an unstarted hub took an agent";
  } catch (const shared::utils::NotStarted& e) {
    EXPECT_STREQ(e.what(), "agent hub used before it was started");
  }
}

}  // namespace
}  // namespace tavok::testing
