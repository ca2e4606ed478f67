#pragma once

// The plans and subscriptions API as a client meets it: the users API
// fixture with an administrator and a user signed in, helpers that create
// plans through /plans, and a recording notifier in place of the pushes
// that follow a subscription change.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/wire/subscription.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {

class SubscriptionAPITest : public UserAPITest {
 protected:
  void SetUp() override {
    overrides_.Subscriptions.Notifier = notifier_;
    UserAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(Register("admin@example.com", "Ad Min").status, 201);
    Exec("UPDATE users SET role = 'admin' WHERE email = 'admin@example.com'");
    admin_ = Login("admin@example.com");
    user_ = NewAccount("user@example.com", "Us Er");
  }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
  }

  static nlohmann::json Price(const std::string& cycle, std::uint64_t price, bool active = true,
                              const std::string& cur = "USD") {
    return nlohmann::json{{"billing_cycle", cycle}, {"price", price}, {"currency", cur}, {"is_active", active}};
  }

  // Every cycle at one price.
  static nlohmann::json AllCycles(std::uint64_t price = 500) {
    nlohmann::json out = nlohmann::json::array();
    for (const char* cycle : {"weekly", "monthly", "quarterly", "semi_annual", "yearly", "lifetime"}) {
      out.push_back(Price(cycle, price));
    }
    return out;
  }

  HttpResponse CreatePlan(const nlohmann::json& body) { return As(admin_, "POST", "/plans", body.dump()); }

  // A node plan with the given prices; its public id.
  std::string NewPlan(const std::string& slug, nlohmann::json pricings, bool is_public = true) {
    const auto r = CreatePlan(nlohmann::json{{"name", "Plan " + slug},
                                             {"slug", slug},
                                             {"plan_type", "node"},
                                             {"is_public", is_public},
                                             {"pricings", std::move(pricings)}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["id"];
  }

  // The internal id of a subscription, by its public id (0 when none).
  std::uint64_t SubscriptionID(const std::string& sid) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    unsigned long long id = 0;
    soci::indicator ind = soci::i_null;
    *conn << "SELECT id FROM subscriptions WHERE sid = :sid", soci::use(sid, "sid"), soci::into(id, ind);
    return ind == soci::i_ok ? id : 0;
  }

  SignedIn admin_;
  SignedIn user_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

}  // namespace tavok::testing
