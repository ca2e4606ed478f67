/*
 * Checks the rules of a resource group: its starting state, the order of validation, and how edits
 * affect version and stamp. Version rises with each effective change, while ReadVersion keeps the
 * number that was loaded, which a save needs to detect a competing write. Stamps are cut to
 * microseconds, so the test instant carries nanoseconds to make the cut visible.
 */
#include "internal/domain/resource/resource_group.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::resource {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using ::tavok::testing::ErrorText;

// The trailing 789 nanoseconds are what the stamp checks expect to see dropped.
const Instant kT0 = ParseRFC3339("2026-03-01T08:00:00.123456789Z");

// A valid record that tests alter one field at a time. It is inactive and at version 4, so
// activation and version steps are easy to see.
ResourceGroupRecord Stored() { return {7, "rg_AbCdEfGhIjKl", "Asia", 3, "fast ones", "inactive", kT0, kT0, 4}; }

TEST(ResourceGroupTest, NewGroupIsActiveAtVersionOneWithAMicrosecondStamp) {
  testing::ManualClock clock(kT0);
  const ResourceGroupPtr g = NewResourceGroup("Asia", 3, "");
  EXPECT_EQ(g->ID(), 0u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(g->SID().rfind("rg_", 0), 0u);
  // Three characters of prefix plus twelve more.
  EXPECT_EQ(g->SID().size(), 15u);
  EXPECT_TRUE(g->IsActive());
  EXPECT_EQ(g->Version(), 1);
  EXPECT_EQ(g->ReadVersion(), 1);
  // The store keeps microseconds: what the create answers is what a read
  // gives back.
  EXPECT_EQ(g->CreatedAt(), ParseRFC3339("2026-03-01T08:00:00.123456Z"));
  EXPECT_EQ(g->UpdatedAt(), g->CreatedAt());
  // Equal arguments must still give a different SID.
  EXPECT_NE(NewResourceGroup("Asia", 3, "")->SID(), g->SID());
}

TEST(ResourceGroupTest, ConstructorsRefuseInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* error;
  };
  // Builds a call that reconstructs a record with one change applied. The returned lambda copies
  // r, because it runs long after this function has returned.
  const auto with = [](auto change) {
    ResourceGroupRecord r = Stored();
    change(r);
    return [r] { ReconstructResourceGroup(r); };
  };
  // Where a row breaks two fields, the expected message shows which is checked first: ID before
  // SID, and SID before name.
  const Case cases[] = {
      {"new: name before plan", [] { NewResourceGroup("", 0, ""); }, "group name is required"},
      {"new: plan", [] { NewResourceGroup("x", 0, ""); }, "plan ID is required"},
      {"stored: id first", with([](auto& r) { r.ID = 0, r.SID = ""; }), "group ID cannot be zero"},
      {"stored: sid", with([](auto& r) { r.SID = "", r.Name = ""; }), "group SID is required"},
      {"stored: name", with([](auto& r) { r.Name = ""; }), "group name is required"},
      {"stored: plan", with([](auto& r) { r.PlanID = 0; }), "plan ID is required"},
      {"stored: status is case-sensitive", with([](auto& r) { r.Status = "Active"; }), "invalid group status: Active"},
      {"stored: unknown status", with([](auto& r) { r.Status = "deleted"; }), "invalid group status: deleted"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.call), c.error) << c.name;
}

TEST(ResourceGroupTest, ChangesCountOncePerEffectAndNoOpsLeaveVersionAndStamp) {
  testing::ManualClock clock(kT0);
  const ResourceGroupPtr g = ReconstructResourceGroup(Stored());
  ASSERT_EQ(g->Version(), 4);
  // Puts the clock ahead of the stored stamp; otherwise a no-op that wrongly stamped the group
  // would be harder to notice.
  clock.Advance(1s);

  g->UpdateName("Asia");  // same
  g->UpdateDescription("fast ones");
  g->UpdatePlanID(3);
  g->Deactivate();  // already inactive
  EXPECT_EQ(g->Version(), 4);
  EXPECT_EQ(g->UpdatedAt(), kT0);

  g->UpdateName("Europe");
  g->UpdateDescription("");  // clearing is a change
  g->Activate();
  g->Activate();
  // Three effective changes take 4 to 7; the second Activate adds nothing.
  EXPECT_EQ(g->Version(), 7);
  EXPECT_EQ(g->ReadVersion(), 4) << "the save still expects the version it read";
  // One second later, with the last 789 nanoseconds cut off: .123456789 becomes .123456.
  EXPECT_EQ(g->UpdatedAt(), kT0 + 1s - 789ns);
  EXPECT_TRUE(g->IsActive());

  EXPECT_EQ(ErrorText([&] { g->UpdateName(""); }), "group name cannot be empty");
  EXPECT_EQ(ErrorText([&] { g->UpdatePlanID(0); }), "plan ID cannot be zero");
  // The refused edits left name and version as they were.
  EXPECT_EQ(g->Name(), "Europe");
  EXPECT_EQ(g->Version(), 7);
}

TEST(ResourceGroupTest, IDIsSetOnceAndNeverToZero) {
  const ResourceGroupPtr fresh = NewResourceGroup("a", 1, "");
  // A refused zero leaves the ID unset, so the valid call after it still succeeds.
  EXPECT_EQ(ErrorText([&] { fresh->SetID(0); }), "group ID cannot be zero");
  fresh->SetID(5);
  EXPECT_EQ(ErrorText([&] { fresh->SetID(6); }), "group ID is already set");
  EXPECT_EQ(fresh->ID(), 5u);
}

}  // namespace
}  // namespace tavok::domain::resource
