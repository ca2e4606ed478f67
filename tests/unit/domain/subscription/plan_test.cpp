/*
 * Exercises the plan entity from creation and reconstruction through its later changes. A manual
 * clock fixes the current time, so timestamps can be compared exactly. Refusals are read as text
 * through ErrorOf, where an empty string means that nothing was thrown. Version numbers show which
 * calls counted as a change: refused calls and repeated activation or deactivation leave them
 * alone.
 */
#include "internal/domain/subscription/plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::subscription {
namespace {

using ::tavok::shared::utils::ParseRFC3339;

using ::tavok::testing::ErrorOf;

class PlanTest : public ::testing::Test {
 protected:
  // Must stay above the clock, which is initialised from it; members are built in declaration
  // order.
  const Instant t0 = ParseRFC3339("2025-03-01T08:00:00.5Z");
  testing::ManualClock clock{t0};

  // A valid stored plan that tests use as it is or spoil in one field. It sets no features, which
  // the limit tests rely on.
  PlanFields Stored() {
    PlanFields f;
    f.ID = 9;
    f.SID = "plan_AbCdEfGhIjKl";
    f.Name = "Basic";
    f.Slug = "basic";
    f.Status = "active";
    f.PlanType = "node";
    f.APIRateLimit = 60;
    f.Version = 4;
    f.CreatedAt = f.UpdatedAt = t0;
    return f;
  }
};

TEST_F(PlanTest, NewPlanDefaultsAndChecksInOrder) {
  const PlanPtr p = NewPlan("Basic", "basic", "", "forward");
  EXPECT_EQ(p->SID().rfind("plan_", 0), 0u);
  EXPECT_EQ(p->Status(), "active");
  EXPECT_TRUE(p->PlanType().IsForward());
  EXPECT_EQ(p->Features(), nullptr);
  EXPECT_EQ(p->APIRateLimit(), 60u);
  EXPECT_EQ(p->MaxUsers(), 0u);
  EXPECT_TRUE(p->IsPublic());
  EXPECT_EQ(p->Version(), 1);
  EXPECT_EQ(p->CreatedAt(), t0);
  EXPECT_TRUE(p->Metadata().empty());

  const std::string name100(100, 'n');
  // Only 34 characters but 102 bytes, so its refusal below shows that the limit of 100 counts
  // bytes.
  const std::string threeByte34 = [] {
    std::string s;
    for (int i = 0; i < 34; ++i) s += "\xE5\x9F\xBA";  // 102 bytes
    return s;
  }();
  struct Case {
    std::string name, slug, type, want;
  };
  // Rows with two faults show the order of the checks: a name of 101 bytes with an empty slug
  // reports the missing slug, so both presence checks run before the length checks. Exactly 100
  // bytes is accepted.
  const Case cases[] = {
      {"", "", "node", "plan name is required"},
      {std::string(101, 'n'), "", "node", "plan slug is required"},
      {threeByte34, "s", "node", "plan name too long (max 100 characters)"},
      {"n", std::string(101, 's'), "node", "plan slug too long (max 100 characters)"},
      {"n", "s", "Node", "invalid plan type: Node"},
      {name100, std::string(100, 's'), "hybrid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorOf([&] { NewPlan(c.name, c.slug, "", c.type); }), c.want);
  }
}

TEST_F(PlanTest, ReconstructRefusals) {
  // Applies one change to a fresh valid plan, so the error can come only from that change.
  const auto with = [&](auto change) {
    PlanFields f = Stored();
    change(f);
    return ErrorOf([&] { ReconstructPlan(f); });
  };
  EXPECT_EQ(with([](PlanFields& f) { f.ID = 0; }), "plan ID cannot be zero");
  EXPECT_EQ(with([](PlanFields& f) { f.SID.clear(); }), "plan SID is required");
  EXPECT_EQ(with([](PlanFields& f) { f.Status = "archived"; }), "invalid plan status: archived");
  // Reconstruction puts its own prefix before the value object's message, so the words appear
  // twice. NewPlan reports only the short form.
  EXPECT_EQ(with([](PlanFields& f) { f.PlanType = "vpn"; }),
            "invalid plan type: invalid plan type: vpn, must be 'node', 'forward', or 'hybrid'");
  // Name and counters are taken as stored.
  EXPECT_EQ(with([](PlanFields& f) { f.Name.clear(); }), "");
}

TEST_F(PlanTest, ChangesStepTheVersionOnlyWhenApplied) {
  const PlanPtr p = NewPlan("Basic", "basic", "", "node");
  // A new plan is already active, so this changes nothing and the version stays at 1.
  p->Activate();
  EXPECT_EQ(p->Version(), 1);
  clock.Advance(std::chrono::seconds(1));
  p->Deactivate();
  EXPECT_EQ(p->Version(), 2);
  EXPECT_EQ(p->UpdatedAt(), t0 + std::chrono::seconds(1));
  p->Deactivate();
  EXPECT_EQ(p->Version(), 2);

  // A refused setter must leave both the value and the version as they were.
  EXPECT_EQ(ErrorOf([&] { p->SetAPIRateLimit(0); }), "API rate limit must be greater than 0");
  EXPECT_EQ(p->APIRateLimit(), 60u);
  EXPECT_EQ(ErrorOf([&] { p->UpdateFeatures(std::nullopt); }), "features cannot be nil");
  EXPECT_EQ(p->Version(), 2);

  p->SetPublic(true);  // unchanged, still a change
  EXPECT_EQ(p->Version(), 3);
  p->IncrementVersion();
  EXPECT_EQ(p->Version(), 4);
  EXPECT_EQ(p->UpdatedAt(), t0 + std::chrono::seconds(1));

  // The ID can be set once: zero is refused without using up that chance, 5 is taken, and 6 then
  // comes too late.
  EXPECT_EQ(ErrorOf([&] { p->SetID(0); }), "plan ID cannot be zero");
  p->SetID(5);
  EXPECT_EQ(ErrorOf([&] { p->SetID(6); }), "plan ID is already set");
}

TEST_F(PlanTest, LimitsAndNodeLimit) {
  // Without features there is no traffic limit: the getter gives 0, the generic lookup gives null,
  // and even 2^60 bytes used leaves traffic remaining.
  const PlanPtr p = ReconstructPlan(Stored());
  EXPECT_TRUE(p->IsUnlimitedTraffic());
  EXPECT_TRUE(p->HasTrafficRemaining(1ULL << 60));
  EXPECT_EQ(p->GetTrafficLimit(), 0u);
  EXPECT_EQ(p->GetLimit("traffic_limit"), nullptr);

  valueobjects::PlanFeatures f;
  f.SetTrafficLimit(1000);
  p->UpdateFeatures(f);
  // Usage equal to the limit is already used up.
  EXPECT_FALSE(p->HasTrafficRemaining(1000));
  EXPECT_EQ(*p->GetLimit("traffic_limit"), 1000);

  // Zero and negative limits are kept as given but count as no limit. A missing limit also reads
  // back as 0.
  for (std::int64_t limit : {0, -1}) {
    p->SetNodeLimit(limit);
    EXPECT_FALSE(p->HasNodeLimit());
    EXPECT_EQ(p->GetNodeLimit(), limit);
  }
  p->SetNodeLimit(std::nullopt);
  EXPECT_EQ(p->GetNodeLimit(), 0);
  p->SetNodeLimit(3);
  EXPECT_TRUE(p->HasNodeLimit());
}

}  // namespace
}  // namespace tavok::domain::subscription
