// The plan and price stores against the real MariaDB.

#include "internal/infrastructure/repository/plan_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/transaction.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

namespace sub = domain::subscription;
namespace subscription_vo = domain::subscription::valueobjects;
using infrastructure::repository::PlanPricingRepositoryImpl;
using infrastructure::repository::PlanRepositoryImpl;
using nlohmann::json;

// Exercises plan and price storage through real SQL, so that column defaults, unique keys and
// rollback behave as they do in production. SetUp builds a migrated database and puts both
// repositories on it, after the service check. The tests store plans through the Stored helper,
// then read them back with the repositories; where a row must hold a value the domain objects
// would not write, Exec changes it by direct SQL. Prices refer to a plan by ID, so a plan has to
// be created before its prices.
class PlanRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("plans");
    plans_ = std::make_unique<PlanRepositoryImpl>(store_->DB(), QuietLogger());
    prices_ = std::make_unique<PlanPricingRepositoryImpl>(store_->DB(), QuietLogger());
  }

  // The slug also goes into the name, so one distinct argument gives a distinct plan. Create fills
  // in the ID on the object it is given, which is why the returned plan can be used for lookups
  // without reading it back.
  sub::PlanPtr Stored(const std::string& slug, bool is_public = true) {
    auto plan = sub::NewPlan("Plan " + slug, slug, "", "node");
    plan->SetPublic(is_public);
    plans_->Create(ctx_, *plan);
    return plan;
  }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << sql;
  }

  const shared::Context ctx_ = shared::Context::Background();
  // Declared before the repositories, and members are destroyed in reverse order, so the database
  // outlives both objects that use it.
  std::unique_ptr<MigratedDatabase> store_;
  std::unique_ptr<PlanRepositoryImpl> plans_;
  std::unique_ptr<PlanPricingRepositoryImpl> prices_;
};

TEST_F(PlanRepositoryTest, RoundTripAndInsertDefaults) {
  auto plan = sub::NewPlan("Pro", "pro", "desc", "hybrid");
  subscription_vo::JSONMap limits;
  // This is 10 * 1024^3, too large for 32 bits, so a narrowing anywhere between the JSON column
  // and GetTrafficLimit would show.
  limits["traffic_limit"] = 10737418240ULL;
  limits["rule_types"] = json::array({"direct"});
  plan->UpdateFeatures(subscription_vo::PlanFeatures(limits));
  plan->SetPublic(false);
  plan->SetNodeLimit(3);
  plans_->Create(ctx_, *plan);
  ASSERT_NE(plan->ID(), 0u);

  const auto read = plans_->GetBySID(ctx_, plan->SID());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->IsPublic());
  EXPECT_EQ(read->MaxUsers(), 1u) << "a zero counter is stored as the column default";
  EXPECT_EQ(read->GetNodeLimit(), 3);
  EXPECT_EQ(read->GetTrafficLimit(), 10737418240ULL);
  EXPECT_EQ(read->Features()->GetRuleTypes(), std::vector<std::string>{"direct"});
  EXPECT_EQ(read->CreatedAt(), plan->CreatedAt());
  EXPECT_EQ(read->Version(), plan->Version());
  // The database holds a single plan here, so an ID 100 higher is free; a missing row comes back
  // as an empty result, not as an exception.
  EXPECT_FALSE(plans_->GetByID(ctx_, plan->ID() + 100));

  // The update leaves slug, type and node limit as stored.
  auto changed = sub::ReconstructPlan([&] {
    // Starts from a copy of the fields just read, so ID and version still match the row, and then
    // changes three fields the update must ignore and one, the name, that it must write.
    auto f = read->Fields();
    f.Slug = "other";
    f.PlanType = "forward";
    f.NodeLimit = 9;
    f.Name = "Renamed";
    return f;
  }());
  plans_->Update(ctx_, *changed);
  const auto again = plans_->GetByID(ctx_, plan->ID());
  EXPECT_EQ(again->Slug(), "pro");
  EXPECT_TRUE(again->PlanType().IsHybrid());
  EXPECT_EQ(again->GetNodeLimit(), 3);
  EXPECT_EQ(again->Name(), "Renamed");
}

TEST_F(PlanRepositoryTest, LimitsNullAndJSONNullDiffer) {
  const auto a = Stored("a");
  const auto b = Stored("b");
  // The quoted 'null' is a JSON document whose value is null, which differs from SQL NULL. It
  // reads back as a features object that is empty, while plan a, stored without features, reads
  // back with no object at all.
  Exec("UPDATE plans SET limits = 'null', metadata = NULL WHERE id = " + std::to_string(b->ID()));
  EXPECT_EQ(plans_->GetByID(ctx_, a->ID())->Features(), nullptr);
  const auto with_null = plans_->GetByID(ctx_, b->ID());
  ASSERT_NE(with_null->Features(), nullptr);
  EXPECT_TRUE(with_null->Features()->IsEmpty());
  EXPECT_TRUE(with_null->Metadata().empty());
}

TEST_F(PlanRepositoryTest, SoftDeleteHidesButKeepsTheSlugTaken) {
  const auto plan = Stored("gone");
  EXPECT_TRUE(plans_->ExistsBySlug(ctx_, "gone"));
  plans_->Delete(ctx_, plan->ID());
  EXPECT_FALSE(plans_->ExistsBySlug(ctx_, "gone"));
  EXPECT_FALSE(plans_->GetBySlug(ctx_, "gone"));
  // rfind(prefix, 0) == 0 is a "starts with" test; the rest of the message comes from the database
  // and is not pinned. The insert fails because the hidden row still occupies the slug, even
  // though ExistsBySlug has just reported it as free.
  EXPECT_EQ(ErrorText([&] { Stored("gone"); }).rfind("failed to create subscription plan: ", 0), 0u);
  // The first ID is already soft-deleted and the second was never assigned; callers get the same
  // 404 for both.
  for (std::uint64_t id : {plan->ID(), plan->ID() + 50}) {
    EXPECT_EQ(Outcome([&] { plans_->Delete(ctx_, id); }), "404 subscription plan not found");
  }
}

TEST_F(PlanRepositoryTest, ListFiltersSortsAndPages) {
  for (const char* slug : {"c", "a", "b"}) Stored(slug);
  Stored("hidden", /*is_public=*/false);
  sub::PlanFilter f;
  // Upper case on purpose: the sort column is matched without regard to case. With no direction
  // set the order is ascending.
  f.SortBy = "SLUG";
  auto page = plans_->List(ctx_, f);
  EXPECT_EQ(page.Total, 4);
  std::string order;
  for (const auto& p : page.Plans) order += p->Slug() + " ";
  EXPECT_EQ(order, "a b c hidden ");

  // Three public plans remain (a, b, c). With two per page, page 2 skips two rows and holds just
  // c, while Total still counts the three matches.
  f.IsPublic = true;
  f.PageSize = 2;
  f.Page = 2;
  page = plans_->List(ctx_, f);
  EXPECT_EQ(page.Total, 3);
  ASSERT_EQ(page.Plans.size(), 1u);
  EXPECT_EQ(page.Plans[0]->Slug(), "c");

  // Multiplying this page number by the page size does not fit in 64 bits, so the row offset must
  // not wrap round to a valid one; the expected answer is an empty page.
  f.Page = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(plans_->List(ctx_, f).Plans.empty());
  EXPECT_EQ(plans_->GetByIDs(ctx_, {}).size(), 0u);
}

TEST_F(PlanRepositoryTest, PricesInCycleOrderAndBatchRead) {
  const auto p1 = Stored("p1");
  const auto p2 = Stored("p2");
  // Inserted out of order and with monthly twice, so neither insertion order nor alphabetical
  // order, which would put lifetime first, gives the expected list.
  for (const char* cycle : {"lifetime", "monthly", "weekly", "monthly"}) {
    prices_->Create(ctx_,
                    subscription_vo::NewPlanPricing(p1->ID(), subscription_vo::NewBillingCycle(cycle), 100, "USD"));
  }
  auto inactive = subscription_vo::NewPlanPricing(p2->ID(), subscription_vo::BillingCycle::Yearly(), 100, "EUR");
  inactive.Deactivate();
  prices_->Create(ctx_, inactive);

  std::string cycles;
  for (const auto& p : prices_->GetByPlanID(ctx_, p1->ID())) cycles += p.BillingCycle().String() + " ";
  EXPECT_EQ(cycles, "weekly monthly monthly lifetime ");
  const auto all = prices_->GetByPlanID(ctx_, p1->ID());
  // Two monthly prices match; the single read returns the one that comes first in the list, at
  // index 1 after weekly.
  EXPECT_EQ(prices_->GetByPlanAndCycle(ctx_, p1->ID(), subscription_vo::BillingCycle::Monthly())->ID(), all[1].ID());
  EXPECT_FALSE(prices_->GetByPlanAndCycle(ctx_, p2->ID(), subscription_vo::BillingCycle::Yearly()));
  EXPECT_FALSE(prices_->GetByPlanID(ctx_, p2->ID())[0].IsActive());

  const auto batch = prices_->GetActivePricingsByPlanIDs(ctx_, {p1->ID(), p2->ID()});
  // The second plan has just an inactive price, so it gets no key in the map rather than an empty
  // list. Callers must not assume that each requested ID is present.
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.at(p1->ID()).size(), 4u);
  EXPECT_TRUE(prices_->GetActivePricingsByPlanIDs(ctx_, {}).empty());

  EXPECT_EQ(ErrorText([&] { prices_->Delete(ctx_, 99999); }), "pricing not found: id=99999");
  auto missing = all[0];
  EXPECT_EQ(ErrorText([&] {
              prices_->Update(ctx_, subscription_vo::PlanPricing(99999, "price_x", p1->ID(),
                                                                 subscription_vo::BillingCycle::Weekly(), 1, "USD",
                                                                 true, missing.CreatedAt(), missing.UpdatedAt()));
            }),
            "pricing not found: id=99999");
  // MariaDB by default reports changed rows, not matched ones, so a count of zero here must not be
  // taken for a missing price.
  prices_->Update(ctx_, all[0]);  // unchanged values: still found
}

TEST_F(PlanRepositoryTest, WritesJoinTheTransaction) {
  shared::db::TransactionManager tx(store_->DB());
  const auto failure = shared::errors::Capture([&] {
    tx.RunInTransaction(ctx_, [&](const shared::Context& in) {
      auto plan = sub::NewPlan("T", "tx", "", "node");
      // The write takes the context handed to the callback, which ties it to the transaction; with
      // ctx_ it would be outside and survive the rollback. The plan's ID is already set before any
      // commit, so the price can refer to it.
      plans_->Create(in, *plan);
      prices_->Create(in,
                      subscription_vo::NewPlanPricing(plan->ID(), subscription_vo::BillingCycle::Monthly(), 1, "USD"));
      // Leaving the callback by an exception is what rolls the transaction back; Capture then
      // hands the error to the test.
      throw shared::errors::Error("abort");
    });
  });
  EXPECT_TRUE(failure);
  EXPECT_FALSE(plans_->ExistsBySlug(ctx_, "tx"));
}

}  // namespace
}  // namespace tavok::testing
