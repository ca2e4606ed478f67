// The composed server's late bindings: every relay NewRouter makes is bound
// before it returns, and one left unbound is what the server command's
// start-up check names.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/interfaces/http/router/router.hpp"
#include "internal/shared/utils/relay.hpp"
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
};

TEST_F(CompositionTest, EveryLateBindingIsBoundBeforeServing) {
  EXPECT_EQ(RelayNames(),
            (std::set<std::string>{"agent hub receivers", "agent notice receiver", "telegram polling handler"}));
  EXPECT_EQ(StartUpRefusal(), "");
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

}  // namespace
}  // namespace tavok::testing
