// The resource-group store against the real MariaDB, on the schema the
// shipped migrations create.
#include "internal/infrastructure/repository/resource_group_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using shared::Context;
namespace dr = ::tavok::domain::resource;
using ::tavok::testing::Outcome;

// Checks how resource groups are stored, versioned, soft-deleted, listed and read in batches. Each
// test gets a migrated database and a manual clock starting at this instant, and both the stored
// times and the newest-first order follow from that clock. Created makes a group and stores it;
// the tests then change copies, save them through the repository and compare what comes back. Exec
// and Column go round the repository, to plant a status the domain refuses or to look at rows it
// hides. The instant has digits below the microsecond so that any loss of precision on the way to
// the column is visible.
const shared::Instant kGroupsStart = shared::utils::ParseRFC3339("2026-03-01T10:00:00.123456789Z");

class ResourceGroupRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = std::make_unique<testing::MigratedDatabase>("groups");
    repo_ = std::make_shared<ResourceGroupRepositoryImpl>(db_->DB(), testing::QuietLogger());
  }

  // A stored group; each one a second newer than the one before.
  dr::ResourceGroupPtr Created(const std::string& name, std::uint64_t plan_id = 1, const std::string& desc = "") {
    // Moving the clock first gives each group its own creation second, so a newest-first order has
    // no ties. The first group is created at 10:00:01, not at the start instant.
    clock_.Advance(1s);
    dr::ResourceGroupPtr g = dr::NewResourceGroup(name, plan_id, desc);
    repo_->Create(ctx_, *g);
    return g;
  }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = db_->DB()->Acquire(ctx_);
    *conn << sql;
  }

  std::string Column(const std::string& sql) {
    shared::db::Conn conn = db_->DB()->Acquire(ctx_);
    std::string out;
    // SOCI throws when it fetches NULL without an indicator, so one is bound and NULL is turned
    // into the text "NULL". A column that really held that word would look the same.
    soci::indicator ind = soci::i_ok;
    *conn << sql, soci::into(out, ind);
    return ind == soci::i_null ? "NULL" : out;
  }

  static std::vector<std::string> Names(const std::vector<dr::ResourceGroupPtr>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g->Name());
    return out;
  }

  // Built with the fixture object, so the clock is already in place when SetUp runs and before any
  // group is created.
  testing::ManualClock clock_{kGroupsStart};
  Context ctx_ = Context::Background();
  std::unique_ptr<testing::MigratedDatabase> db_;
  std::shared_ptr<ResourceGroupRepositoryImpl> repo_;
};

TEST_F(ResourceGroupRepositoryTest, EveryFieldRoundTripsByEachKey) {
  const dr::ResourceGroupPtr g = Created("JP <1> & 東京", 42, "fast ones");
  ASSERT_GT(g->ID(), 0u);
  // The same checks run on the copy read by ID and on the one read by SID, so the two queries
  // cannot drift apart in the columns they map.
  for (const dr::ResourceGroupPtr& got : {repo_->GetByID(ctx_, g->ID()), repo_->GetBySID(ctx_, g->SID())}) {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ID(), g->ID());
    EXPECT_EQ(got->SID(), g->SID());
    EXPECT_EQ(got->Name(), "JP <1> & 東京");
    EXPECT_EQ(got->PlanID(), 42u);
    EXPECT_EQ(got->Description(), "fast ones");
    EXPECT_TRUE(got->IsActive());
    EXPECT_EQ(got->Version(), 1);
    // Compared without truncating, although the clock carries nanoseconds: the group in memory
    // must hold exactly the time that was stored, or a fresh copy and a read one would differ.
    EXPECT_EQ(got->CreatedAt(), g->CreatedAt());
    EXPECT_EQ(got->UpdatedAt(), g->UpdatedAt());
  }
  EXPECT_EQ(repo_->GetBySID(ctx_, "rg_neverexisted"), nullptr);
  // Keeps the first three characters of a real SID and replaces the rest, so the lookup must
  // compare the whole value and not just the prefix.
  EXPECT_EQ(repo_->GetBySID(ctx_, g->SID().substr(0, 3) + "abcdefghijkl"), nullptr);
}

TEST_F(ResourceGroupRepositoryTest, SavesOnlyOverTheVersionItWasReadWith) {
  const dr::ResourceGroupPtr g = Created("Asia");

  // Two changes, one save: the stored version rises by two.
  dr::ResourceGroupPtr first = repo_->GetBySID(ctx_, g->SID());
  // Each change raises the version in memory by one, so the copy goes from 1 to 3 before its
  // single save. The save must therefore compare the row with the version that was read, 1, and
  // not with the current version minus one.
  first->UpdateName("Asia East");
  first->UpdateDescription("tokyo");
  repo_->Update(ctx_, *first);
  EXPECT_EQ(repo_->GetByID(ctx_, g->ID())->Version(), 3);

  // A copy read before that save is refused, and changes nothing.
  g->UpdateName("Stale");
  // g still carries version 1 from its creation while the row is at 3, so the save matches no row
  // and is reported as a conflict.
  EXPECT_EQ(Outcome([&] { repo_->Update(ctx_, *g); }), "409 version conflict: resource group was modified");
  EXPECT_EQ(repo_->GetByID(ctx_, g->ID())->Name(), "Asia East");

  // A save that changes nothing finds its row all the same.
  const dr::ResourceGroupPtr fresh = repo_->GetByID(ctx_, g->ID());
  // MariaDB by default counts changed rows, so an identical save can report zero; that must not be
  // mistaken for a conflict.
  EXPECT_EQ(Outcome([&] { repo_->Update(ctx_, *fresh); }), "ok");
  EXPECT_EQ(Outcome([&] { repo_->Update(ctx_, *fresh); }), "ok") << "same values, same read version";

  // A group deleted meanwhile cannot be saved back to life.
  fresh->Deactivate();
  repo_->Delete(ctx_, g->ID());
  EXPECT_EQ(Outcome([&] { repo_->Update(ctx_, *fresh); }), "409 version conflict: resource group was modified");
  // Reads the column directly because the repository no longer returns the row; the refused save
  // must have left the deletion mark in place.
  EXPECT_EQ(
      Column("SELECT CAST(deleted_at IS NOT NULL AS CHAR) FROM resource_groups WHERE id = " + std::to_string(g->ID())),
      "1");
}

TEST_F(ResourceGroupRepositoryTest, DeleteHidesTheGroupForGoodAndFreesOnlyItsName) {
  const dr::ResourceGroupPtr g = Created("Asia", 5);
  const dr::ResourceGroupPtr other = Created("Europe", 5);
  // The two groups took one second each, so the deletion happens at 10:00:00 + 2 s + 1 min =
  // 10:01:02, and the fraction .123456789 is cut, not rounded, to .123456.
  clock_.Advance(1min);
  repo_->Delete(ctx_, g->ID());

  const std::string id = std::to_string(g->ID());
  // Readers that select by status alone never see it.
  EXPECT_EQ(Column("SELECT status FROM resource_groups WHERE id = " + id), "inactive");
  EXPECT_EQ(Column("SELECT CAST(deleted_at AS CHAR) FROM resource_groups WHERE id = " + id),
            "2026-03-01 10:01:02.123456");
  EXPECT_EQ(repo_->GetByID(ctx_, g->ID()), nullptr);
  EXPECT_EQ(repo_->GetBySID(ctx_, g->SID()), nullptr);
  EXPECT_EQ(Names(repo_->GetByPlanID(ctx_, 5)), (std::vector<std::string>{"Europe"}));
  // One ID is deleted, one is live and one was never assigned; the batch read leaves out the first
  // and last without an error.
  EXPECT_EQ(Names(repo_->GetByIDs(ctx_, {g->ID(), other->ID(), 999})), (std::vector<std::string>{"Europe"}));
  EXPECT_EQ(repo_->GetSIDsByIDs(ctx_, {g->ID(), other->ID()}),
            (std::map<std::uint64_t, std::string>{{other->ID(), other->SID()}}));
  EXPECT_EQ(repo_->List(ctx_, {}).Total, 1);

  // Deleting again is an error, not a silent success, so a caller can tell that its call removed
  // nothing.
  EXPECT_EQ(Outcome([&] { repo_->Delete(ctx_, g->ID()); }), "404 resource group (" + id + ")");
  EXPECT_FALSE(repo_->ExistsByName(ctx_, "Asia"));
  EXPECT_TRUE(repo_->ExistsByName(ctx_, "Europe"));
  // The name may be used again at once, but the new group gets a SID of its own, so an old SID
  // never leads to the new group.
  EXPECT_NE(Created("Asia", 5)->SID(), g->SID());
}

TEST_F(ResourceGroupRepositoryTest, ListFiltersCountsAndPagesNewestFirst) {
  Created("Asia", 1, "tokyo and osaka");
  Created("Europe", 1, "frankfurt");
  Created("America", 2, "new york");
  dr::ResourceGroupPtr off = Created("Africa", 2, "cape town");
  off->Deactivate();
  repo_->Update(ctx_, *off);
  // The newest group of all is deleted straight away; if soft-deleted rows leaked into the list,
  // it would come first and raise the totals to 5.
  repo_->Delete(ctx_, Created("Gone", 1)->ID());

  struct Case {
    const char* name;
    dr::ListFilter filter;
    std::vector<std::string> names;
    // The number of matches before paging, so it can exceed the number of names.
    std::int64_t total;
  };
  // A filter with only the fields given.
  auto filter = [](std::optional<std::uint64_t> plan, std::optional<std::string> status, std::string search = "",
                   std::int64_t page = 0, std::int64_t size = 0) {
    dr::ListFilter f;
    f.PlanID = plan;
    f.Status = std::move(status);
    f.Search = std::move(search);
    f.Page = page;
    f.PageSize = size;
    return f;
  };
  // Newest first means Africa, America, Europe, Asia. Page 2 with size 3 skips three and leaves
  // Asia; page 0 turns paging off whatever the size. In "e_r" the underscore stands for any one
  // character, so it matches the "Eur" of Europe, without regard to case. An unknown status
  // matches nothing rather than dropping the filter.
  const Case cases[] = {
      {"all, no paging", filter({}, {}), {"Africa", "America", "Europe", "Asia"}, 4},
      {"plan", filter(1, {}), {"Europe", "Asia"}, 2},
      {"status", filter({}, "inactive"), {"Africa"}, 1},
      {"status outside the two", filter({}, "Active"), {}, 0},
      {"search in the name", filter({}, {}, "rica"), {"Africa", "America"}, 2},
      {"search in the description", filter({}, {}, "osaka"), {"Asia"}, 1},
      {"search wildcards stay wildcards", filter({}, {}, "e_r"), {"Europe"}, 1},
      {"plan and search", filter(2, {}, "york"), {"America"}, 1},
      {"page 2 of 3", filter({}, {}, "", 2, 3), {"Asia"}, 4},
      {"page size without page", filter({}, {}, "", 0, 1), {"Africa", "America", "Europe", "Asia"}, 4},
      {"past the end", filter({}, {}, "", 5, 3), {}, 4},
  };
  for (const Case& c : cases) {
    const dr::GroupPage page = repo_->List(ctx_, c.filter);
    EXPECT_EQ(Names(page.Groups), c.names) << c.name;
    EXPECT_EQ(page.Total, c.total) << c.name;
  }
}

TEST_F(ResourceGroupRepositoryTest, BatchReadsSkipTheMissingAndKeepInactiveGroups) {
  const dr::ResourceGroupPtr a = Created("A", 9);
  const dr::ResourceGroupPtr b = Created("B", 9);
  // Inactive is not deleted: the group must still come back from the batch and plan reads, unlike
  // one removed by Delete.
  b->Deactivate();
  repo_->Update(ctx_, *b);
  EXPECT_TRUE(repo_->GetByIDs(ctx_, {}).empty());
  EXPECT_TRUE(repo_->GetSIDsByIDs(ctx_, {}).empty());
  std::vector<std::string> names = Names(repo_->GetByPlanID(ctx_, 9));
  // Sorted here so that the test depends on which groups are returned and not on their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(repo_->GetSIDsByIDs(ctx_, {a->ID(), b->ID(), 12345}),
            (std::map<std::uint64_t, std::string>{{a->ID(), a->SID()}, {b->ID(), b->SID()}}));
}

TEST_F(ResourceGroupRepositoryTest, AStoredRowTheGroupRefusesFailsEveryReadThatMeetsIt) {
  const dr::ResourceGroupPtr g = Created("Bad", 3);
  // Direct SQL is needed because the domain would not produce this value; the capital letter alone
  // makes it invalid.
  Exec("UPDATE resource_groups SET status = 'Active' WHERE id = " + std::to_string(g->ID()));
  EXPECT_EQ(Outcome([&] { repo_->GetBySID(ctx_, g->SID()); }),
            "plain failed to map resource group: failed to reconstruct resource group entity: invalid group status: "
            "Active");
  // One bad row fails the whole list instead of being skipped, and the message carries the row's
  // ID so that it can be found.
  EXPECT_EQ(Outcome([&] { repo_->List(ctx_, {}); }),
            "plain failed to map resource groups: failed to map model ID " + std::to_string(g->ID()) +
                ": failed to reconstruct resource group entity: invalid group status: Active");
}

}  // namespace
}  // namespace tavok::infrastructure::repository
