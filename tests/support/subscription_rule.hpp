#pragma once

// A forward rule of a subscription, for tests of `tavok server` processes:
// made and enabled through the administrators' routes, then given to the
// subscription in the database (the routes make no subscription rules).

#include <soci/soci.h>

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/raw_http_client.hpp"

namespace tavok::testing {

// An administrator's request to a server: method, path, JSON body.
using AdminCall = std::function<HttpResponse(const std::string&, const std::string&, const nlohmann::json&)>;

// An enabled "direct" rule named `name` on `port` of the forward agent, to
// a public target (a private one is held back from the agents), made the
// subscription's; its public id.
inline std::string SubscriptionRule(const AdminCall& call, soci::session& raw, const std::string& agent_sid,
                                    const std::string& name, int port, std::uint64_t subscription) {
  const auto r = call("POST", "/forward-rules",
                      {{"agent_id", agent_sid},
                       {"rule_type", "direct"},
                       {"name", name},
                       {"listen_port", port},
                       {"target_address", "1.1.1.1"},
                       {"target_port", 443},
                       {"protocol", "tcp"}});
  EXPECT_EQ(r.status, 201) << r.body;
  const std::string sid = nlohmann::json::parse(r.body, nullptr, false)["data"].value("id", "");
  EXPECT_EQ(call("POST", "/forward-rules/" + sid + "/enable", nlohmann::json()).status, 200);
  const unsigned long long sub = subscription;
  raw << "UPDATE forward_rules SET subscription_id = :sub WHERE sid = :sid", soci::use(sub, "sub"),
      soci::use(sid, "sid");
  return sid;
}

}  // namespace tavok::testing
