/*
 * Checks the life cycle of a user's status: how text becomes a Status, which moves between
 * statuses are allowed, and how the value reads from and writes to JSON. Moves go through
 * TransitionTo, which changes the object in place or throws and leaves it as it was.
 */
#include "internal/domain/user/valueobjects/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavok::domain::user::valueobjects {
namespace {

// Plain strings let a whole list be compared in one go, order included.
std::vector<std::string> Texts(const std::vector<Status>& statuses) {
  std::vector<std::string> out;
  for (const Status& s : statuses) out.push_back(s.String());
  return out;
}

TEST(Status, NewStatus) {
  // Empty text is not an error but stands for the starting status.
  EXPECT_EQ(NewStatus("").String(), "pending");
  for (const char* text : {"pending", "active", "inactive", "suspended", "deleted"})
    EXPECT_EQ(NewStatus(text).String(), text);
  // Matching is exact: a capital letter or a leading blank is enough to be refused.
  for (const char* text : {"Active", "banned", " active"}) {
    try {
      (void)NewStatus(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid status: ") + text);
    }
  }
}

TEST(Status, Predicates) {
  const Status pending = NewStatus("pending");
  EXPECT_TRUE(pending.RequiresVerification());
  EXPECT_FALSE(pending.CanPerformActions());
  EXPECT_TRUE(NewStatus("active").CanPerformActions());
  EXPECT_TRUE(NewStatus("deleted").IsTerminal());
  EXPECT_FALSE(NewStatus("suspended").IsTerminal());
}

TEST(Status, TransitionTo) {
  Status s = NewStatus("pending");
  // The order is compared too, so reordering the table entry for pending fails here.
  EXPECT_EQ(Texts(s.GetAllowedTransitions()), (std::vector<std::string>{"active", "inactive", "deleted"}));
  s.TransitionTo(Status::Active());
  EXPECT_EQ(s.String(), "active");

  // pending -> suspended is not in the table.
  Status p = NewStatus("pending");
  try {
    p.TransitionTo(Status::Suspended());
    ADD_FAILURE() << "pending moved to suspended";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot transition from pending to suspended");
  }
  // The refused move must not leave a half-made change behind.
  EXPECT_EQ(p.String(), "pending");

  Status d = NewStatus("deleted");
  EXPECT_TRUE(d.GetAllowedTransitions().empty());
  // No target from ValidStatuses may be reached from deleted.
  for (const Status& target : ValidStatuses()) EXPECT_FALSE(d.CanTransitionTo(target)) << target.String();
}

TEST(Status, JSONForm) {
  // A quoted empty string follows the same default as NewStatus("").
  EXPECT_EQ(StatusFromJSON("\"\"").String(), "pending");
  EXPECT_EQ(StatusFromJSON("\"suspended\"").String(), "suspended");
  EXPECT_THROW((void)StatusFromJSON("\"Suspended\""), std::exception);
  EXPECT_EQ(nlohmann::json(Status::Inactive()).dump(), R"("inactive")");
}

}  // namespace
}  // namespace tavok::domain::user::valueobjects
