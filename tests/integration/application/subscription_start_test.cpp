// The announcement of subscriptions whose start came, against the real
// MariaDB: which rows of a half minute are announced (as activations, and
// in one invalidation), whatever else lies around them and whenever they
// were last stored.
#include "internal/application/subscription/usecases/subscription_start_use_case.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

using shared::utils::ParseRFC3339;

// Keeps a copy of what is published so that the test can count the invalidations and look into
// them. Publish appends under the mutex; the test reads `events` without it, after Execute has
// returned, so it relies on the publishing being done by then.
class RecordingInvalidations : public application::invalidation::InvalidationPublisher {
 public:
  void Publish(const shared::Context&, const application::invalidation::InvalidationEvent& e) override {
    std::lock_guard lock(mu_);
    events.push_back(e);
  }
  std::mutex mu_;
  std::vector<application::invalidation::InvalidationEvent> events;
};

// One table holds both the rows and the outcome expected of each. The rows are stored first, the
// use case then runs once over the window, and what the two recorders saw is compared with the
// lists built from `announced`.
TEST(AnnounceStartedSubscriptionsTest, AnnouncesTheSubscriptionsUsableByAStartInTheWindowAndNotStoredSince) {
  TAVOK_REQUIRE_SERVICES();
  MigratedDatabase store("substart");
  soci::session raw(soci::mysql, SociConnectString(store.Config()));
  // The window: (12:00:00, 12:00:30].
  const auto after = ParseRFC3339("2030-05-01T12:00:00Z");
  // Open at the start and closed at the end, so that windows laid end to end take each start once:
  // 12:00:30 belongs to this window and not to one that begins there.
  const auto until = ParseRFC3339("2030-05-01T12:00:30Z");
  struct Row {
    const char* sid;
    const char* status;
    const char* start;
    const char* end;
    bool deleted;
    const char* stored;  // updated_at
    bool announced;
  };
  // A month before the window. Rows stored then and still not announced are kept out by their
  // status, dates or deletion, not by their last store.
  constexpr const char* kBefore = "2030-04-01 00:00:00";
  // A row counts when it is active or trialing, not deleted, starts in the window, has not ended
  // by 12:00:30, and was last stored before its start or has no store time. With a start of
  // 12:00:10, a store at 12:00:09.999999 is announced and one at 12:00:10 is not.
  const std::vector<Row> rows = {
      {"sub_in_window", "active", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false, kBefore, true},
      {"sub_at_the_end", "active", "2030-05-01 12:00:30", "2030-06-01 00:00:00", false, kBefore, true},
      {"sub_lifetime", "active", "2030-05-01 12:00:20", "2200-01-01 00:00:00", false, kBefore, true},
      {"sub_trialing", "trialing", "2030-05-01 12:00:05", "2030-05-08 00:00:00", false, kBefore, true},
      {"sub_stored_just_before", "active", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false,
       "2030-05-01 12:00:09.999999", true},
      {"sub_never_stored", "active", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false, "", true},
      // Created with its start now, or changed once it had come: that
      // store pushed the row as it stood, usable.
      {"sub_created_at_start", "active", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false, "2030-05-01 12:00:10",
       false},
      {"sub_changed_after", "active", "2030-05-01 12:00:05", "2030-06-01 00:00:00", false, "2030-05-01 12:00:20",
       false},
      {"sub_at_the_start", "active", "2030-05-01 12:00:00", "2030-06-01 00:00:00", false, kBefore, false},
      {"sub_started_before", "active", "2030-05-01 11:59:00", "2030-06-01 00:00:00", false, kBefore, false},
      {"sub_starts_later", "active", "2030-05-01 12:00:31", "2030-06-01 00:00:00", false, kBefore, false},
      {"sub_ended_already", "active", "2030-05-01 12:00:10", "2030-05-01 12:00:20", false, kBefore, false},
      {"sub_suspended", "suspended", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false, kBefore, false},
      {"sub_pending", "pending_payment", "2030-05-01 12:00:10", "2030-06-01 00:00:00", false, kBefore, false},
      {"sub_deleted", "active", "2030-05-01 12:00:10", "2030-06-01 00:00:00", true, kBefore, false},
  };
  std::vector<std::string> want_sids;
  std::vector<std::uint64_t> want_ids;
  for (const Row& r : rows) {
    const std::uint64_t id = SeedSubscription(raw, r.sid, 300, r.status);
    // Named variables, because SOCI binds references that must live until the statement runs. An
    // empty string stands for no value and becomes NULL through NULLIF in the UPDATE.
    const std::string start = r.start, end = r.end, deleted = r.deleted ? "2030-05-01 00:00:00" : "", stored = r.stored;
    const unsigned long long key = id;
    raw << "UPDATE subscriptions SET start_date = :start, end_date = :end, deleted_at = NULLIF(:deleted, ''), "
           "updated_at = NULLIF(:stored, '') WHERE id = :id",
        soci::use(start, "start"), soci::use(end, "end"), soci::use(deleted, "deleted"), soci::use(stored, "stored"),
        soci::use(key, "id");
    if (r.announced) {
      want_sids.push_back(std::string("activation ") + r.sid);
      want_ids.push_back(id);
    }
  }

  auto notifier = std::make_shared<RecordingNotifier>();
  auto invalidations = std::make_shared<RecordingInvalidations>();
  application::subscription::AnnounceStartedSubscriptionsUseCase announce(
      std::make_shared<infrastructure::repository::SubscriptionRepositoryImpl>(store.DB(), QuietLogger()), notifier,
      invalidations, QuietLogger());
  // Six of the fifteen rows.
  EXPECT_EQ(announce.Execute(shared::Context::Background(), after, until), want_ids.size());

  auto pushes = notifier->Pushes();
  // Both sides are sorted because the order of the announcements is not tested; comparing whole
  // lists still catches a row announced twice or wrongly.
  std::sort(pushes.begin(), pushes.end());
  std::sort(want_sids.begin(), want_sids.end());
  EXPECT_EQ(pushes, want_sids);
  // One event carries all six IDs. The assertion is fatal because the next line reads the first
  // element.
  ASSERT_EQ(invalidations->events.size(), 1u);
  const auto& event = invalidations->events[0];
  EXPECT_EQ(event.Kind, "subscription");
  EXPECT_EQ(event.Change, "started");
  auto ids = event.IDs;
  std::sort(ids.begin(), ids.end());
  std::sort(want_ids.begin(), want_ids.end());
  EXPECT_EQ(ids, want_ids);

  // A window with nothing in it announces nothing at all.
  EXPECT_EQ(
      announce.Execute(shared::Context::Background(), after - std::chrono::hours(1), until - std::chrono::hours(1)),
      0u);
  // The recorder still holds the event of the first run, so a count of one means that the empty
  // window added none.
  EXPECT_EQ(invalidations->events.size(), 1u);
}

}  // namespace
}  // namespace tavok::testing
