/*
 * Runs the announcement, notification and template stores against a migrated database, and the
 * adapter that collects active user ids page by page. Tests mostly build an entity with its domain
 * factory, write it through a store, and read it back through the same store. Raw SQL on the same
 * database plants values the entities refuse and counts rows that the stores' reads hide. A manual
 * clock supplies the times of creation and saving, so instants are compared exactly, and it has to
 * be advanced before a write whose time should differ.
 */
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/notification/adapters/adapters.hpp"
#include "internal/infrastructure/repository/announcement_repository.hpp"
#include "internal/infrastructure/repository/notification_repository.hpp"
#include "internal/infrastructure/repository/notification_template_repository.hpp"
#include "internal/infrastructure/repository/user_repository.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using domain::notification::Announcement;
using domain::notification::Notification;
using domain::notification::NotificationTemplate;
using ::tavok::shared::utils::ParseRFC3339;
using ::tavok::testing::ErrorText;
using ::tavok::testing::Outcome;
namespace notification_vo = domain::notification::valueobjects;

// The clock is built from t0_, so t0_ has to stay declared before it. The stores come after the
// database they use and are therefore destroyed first.
class NotificationStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("notif");
    announcements_ = std::make_unique<AnnouncementRepositoryImpl>(store_->DB());
    notifications_ = std::make_unique<NotificationRepositoryImpl>(store_->DB());
    templates_ = std::make_unique<NotificationTemplateRepositoryImpl>(store_->DB());
  }

  // Goes around the stores, so a test can plant values that the entities would not let through.
  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << sql;
  }
  // Counts what is in the table, rows marked as deleted included, unless the query itself leaves
  // them out.
  long long Count(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    long long n = 0;
    *conn << sql, soci::into(n);
    return n;
  }

  // Create writes the new id into the entity, so the copy returned here can be passed straight to
  // later calls. Creator 7, priority 4 and a schedule one hour before t0_ are the values the round
  // trip test looks for.
  Announcement NewAnnouncement(const std::string& title, std::optional<shared::Instant> expires = std::nullopt) {
    Announcement a = domain::notification::NewAnnouncement(
        title, "Body", notification_vo::AnnouncementType::Maintenance(), 7, 4, t0_ - 1h, expires);
    announcements_->Create(ctx_, a);
    return a;
  }
  Notification NewNotification(std::uint64_t user_id, const std::string& title = "t") {
    Notification n =
        domain::notification::NewNotification(user_id, notification_vo::NotificationType::Activity(), title, "c", 3);
    notifications_->Create(ctx_, n);
    return n;
  }

  // The fraction has six digits, so a time stored to the microsecond reads back equal to it
  // without rounding.
  const shared::Instant t0_ = ParseRFC3339("2024-05-01T08:00:00.123456Z");
  testing::ManualClock clock_{t0_};
  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::unique_ptr<AnnouncementRepositoryImpl> announcements_;
  std::unique_ptr<NotificationRepositoryImpl> notifications_;
  std::unique_ptr<NotificationTemplateRepositoryImpl> templates_;
};

TEST_F(NotificationStoresTest, AnnouncementsRoundTripAndWrites) {
  Announcement a = NewAnnouncement("News", t0_ + 24h);
  ASSERT_GT(a.ID(), 0u);
  const Announcement read = announcements_->GetByID(ctx_, a.ID()).value();
  EXPECT_EQ(read.Title(), "News");
  EXPECT_EQ(read.Type().String(), "maintenance");
  EXPECT_EQ(read.Status().String(), "draft");
  EXPECT_EQ(read.CreatorID(), 7u);
  EXPECT_EQ(read.Priority(), 4);
  EXPECT_EQ(read.ScheduledAt(), t0_ - 1h);
  EXPECT_EQ(read.ExpiresAt(), t0_ + 24h);
  EXPECT_EQ(read.CreatedAt(), t0_);
  // An id that is not there gives an empty optional, while the writes further down answer the same
  // situation with an error.
  EXPECT_FALSE(announcements_->GetByID(ctx_, a.ID() + 100).has_value());

  // The view count moves in place and leaves updated_at; a save stamps the
  // time of the write.
  clock_.Advance(1h);
  announcements_->IncrementViewCount(ctx_, a.ID());
  announcements_->IncrementViewCount(ctx_, a.ID());
  EXPECT_EQ(announcements_->GetByID(ctx_, a.ID())->ViewCount(), 2);
  EXPECT_EQ(announcements_->GetByID(ctx_, a.ID())->UpdatedAt(), t0_);
  a.Publish();
  // Publishing happens at one hour and saving at two. The expected t0_ + 2h shows that the stored
  // time is that of the write and not that of the change to the entity.
  clock_.Advance(1h);
  announcements_->Update(ctx_, a);
  const Announcement saved = announcements_->GetByID(ctx_, a.ID()).value();
  EXPECT_EQ(saved.Status().String(), "published");
  EXPECT_EQ(saved.UpdatedAt(), t0_ + 2h);

  announcements_->Delete(ctx_, a.ID());
  EXPECT_FALSE(announcements_->GetByID(ctx_, a.ID()).has_value());
  // The entity still carries its old id after the deletion, so each of these calls aims at a row
  // that exists in the table but no longer counts as live.
  for (const auto& [name, op] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"delete", [&] { announcements_->Delete(ctx_, a.ID()); }},
           {"update", [&] { announcements_->Update(ctx_, a); }},
           {"view", [&] { announcements_->IncrementViewCount(ctx_, a.ID()); }}}) {
    EXPECT_EQ(Outcome(op), "404 announcement not found") << name;
  }
  // Delete only marks the row: it is gone for the store's reads, yet still in the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM announcements"), 1);
}

TEST_F(NotificationStoresTest, AnnouncementPagesCountEveryLiveRow) {
  // Every fifth announcement is published, that is A5, A10 and so on up to A35, seven in all. The
  // clock moves one second per round, so no two share a creation time and newest first has a
  // single answer.
  for (int i = 1; i <= 35; ++i) {
    Announcement a = NewAnnouncement("A" + std::to_string(i));
    if (i % 5 == 0) {
      a.Publish();
      announcements_->Update(ctx_, a);
    }
    clock_.Advance(1s);
  }
  // Relies on the new table numbering from 1, which makes this A1. It was a draft, so the live
  // total drops to 34 while the published total stays at 7.
  announcements_->Delete(ctx_, 1);

  // A limit of 0 means no limit: all 34 live rows come back.
  const auto all = announcements_->List(ctx_, 0, 0);
  EXPECT_EQ(all.Total, 34);
  EXPECT_EQ(all.Items.size(), 34u);
  // Limit 10 after skipping 20. The total ignores the paging and stays at 34.
  const auto page = announcements_->List(ctx_, 10, 20);
  EXPECT_EQ(page.Total, 34);
  ASSERT_EQ(page.Items.size(), 10u);
  EXPECT_EQ(page.Items.front().Title(), "A15");  // newest first: A35 is row 1
  EXPECT_EQ(page.Items.back().Title(), "A6");

  // Newest first the published ones run A35, A30, A25 and so on. Skipping one and taking two
  // starts at A30, while the total still counts all seven.
  const auto published = announcements_->FindByStatus(ctx_, notification_vo::AnnouncementStatus::Published(), 2, 1);
  EXPECT_EQ(published.Total, 7);
  ASSERT_EQ(published.Items.size(), 2u);
  EXPECT_EQ(published.Items[0].Title(), "A30");

  // The condition is C++ code run on entities, so it can only judge rows that were already read.
  // A25 and A15 end in 5 as well, but lie beyond the first ten rows and are not seen.
  struct TitleEndsInFive : domain::notification::Specification<Announcement> {
    bool IsSatisfiedBy(const Announcement& a) const override { return a.Title().back() == '5'; }
  };
  const auto kept = announcements_->FindBySpecification(ctx_, TitleEndsInFive(), 10, 0);
  // The total counts what the page kept: of A35..A26 only A35.
  EXPECT_EQ(kept.Total, 1);
}

TEST_F(NotificationStoresTest, StoredRowsThatBreakTheRulesFailToRead) {
  const Announcement a = NewAnnouncement("Odd");
  // Only raw SQL can plant this value, since the type's own factory refuses it, as the message
  // below shows.
  Exec("UPDATE announcements SET type = 'news' WHERE id = " + std::to_string(a.ID()));
  EXPECT_EQ(ErrorText([&] { announcements_->GetByID(ctx_, a.ID()); }),
            "failed to map announcement model to entity: failed to create announcement type: invalid announcement "
            "type: news");
  // One unreadable row fails the whole list instead of being left out, and the message names its
  // id so the row can be found.
  EXPECT_EQ(ErrorText([&] { announcements_->List(ctx_, 0, 0); }),
            "failed to map announcement models to entities: failed to map model ID " + std::to_string(a.ID()) +
                ": failed to create announcement type: invalid announcement type: news");

  NotificationTemplate t = domain::notification::NewNotificationTemplate(notification_vo::TemplateType::Welcome(), "n",
                                                                         "t", "c", std::nullopt);
  // A template without variables is stored as SQL NULL and reads back as an empty list, so callers
  // of the read need no separate case for it.
  templates_->Create(ctx_, t);
  EXPECT_TRUE(templates_->GetByID(ctx_, t.ID())->Variables().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notification_templates WHERE variables IS NULL"), 1);
  // This is valid JSON but an object, where the template expects a list of names, so the failure
  // comes from the conversion and not from the syntax.
  Exec("UPDATE notification_templates SET variables = '{\"a\": 1}'");
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it
  // carries the details of the parse failure.
  EXPECT_EQ(ErrorText([&] {
              templates_->GetByID(ctx_, t.ID());
            }).rfind("failed to map notification template model to entity: failed to unmarshal variables: ", 0),
            0u);
}

TEST_F(NotificationStoresTest, ArchivedNotificationsLeaveEveryRead) {
  Notification n = NewNotification(5);
  NewNotification(5);
  EXPECT_EQ(notifications_->CountUnread(ctx_, 5), 2);
  // Archiving is a change to the entity followed by an ordinary Update. From then on the store
  // treats the row as deleted, for single reads, lists and counts as well as for the writes below.
  n.Archive();
  notifications_->Update(ctx_, n);
  EXPECT_FALSE(notifications_->GetByID(ctx_, n.ID()).has_value());
  EXPECT_EQ(notifications_->ListByUserID(ctx_, 5, 10, 0).Total, 1);
  EXPECT_EQ(notifications_->CountUnread(ctx_, 5), 1);
  EXPECT_EQ(Outcome([&] { notifications_->MarkAsRead(ctx_, n.ID()); }), "404 notification not found");
  EXPECT_EQ(Outcome([&] { notifications_->Delete(ctx_, n.ID()); }), "404 notification not found");
  // The row itself is kept, and the one instant of archiving stands in both columns.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE deleted_at = archived_at"), 1);
}

TEST_F(NotificationStoresTest, UnreadCountsAndMarkAllWorkOverEveryRow) {
  // More rows than any page a caller asks for.
  std::vector<Notification> mine;
  for (int i = 0; i < 130; ++i)
    mine.push_back(domain::notification::NewNotification(1, notification_vo::NotificationType::System(),
                                                         "t" + std::to_string(i), "c", std::nullopt));
  // Fills the ids into the vector's own elements, which is why mine[0] can be marked as read right
  // after.
  notifications_->BulkCreate(ctx_, mine);
  NewNotification(2);
  notifications_->MarkAsRead(ctx_, mine[0].ID());

  EXPECT_EQ(notifications_->CountUnread(ctx_, 1), 129);
  // Of 130 notifications one was read, leaving 129; skipping 100 leaves 29 for a page of up to
  // 100. The last of them is t1, because t0 is the one that was read. The clock stood still while
  // they were made, so creation time alone cannot settle their order.
  const auto page = notifications_->ListUnreadByUserID(ctx_, 1, 100, 100);
  EXPECT_EQ(page.Total, 129);
  ASSERT_EQ(page.Items.size(), 29u);
  EXPECT_EQ(page.Items.back().Title(), "t1");

  clock_.Advance(1h);
  // The result is the number of rows changed: 129 now, and 0 when repeated below. User 2's single
  // unread notification must not be touched.
  EXPECT_EQ(notifications_->MarkAllAsRead(ctx_, 1), 129);
  EXPECT_EQ(notifications_->CountUnread(ctx_, 1), 0);
  EXPECT_EQ(notifications_->CountUnread(ctx_, 2), 1);
  // Marking everything also moves updated_at to the time of the call, one hour after creation.
  EXPECT_EQ(notifications_->GetByID(ctx_, mine[50].ID())->UpdatedAt(), t0_ + 1h);
  EXPECT_EQ(notifications_->MarkAllAsRead(ctx_, 1), 0);
}

TEST_F(NotificationStoresTest, BulkInsertsStoreAllOrNothing) {
  std::vector<Notification> batch;
  // The related id numbers the entries from 1 to 250. Reading each row back by the id its entity
  // received then shows whether ids were handed to the right entities, not merely that all of them
  // got one.
  for (int i = 0; i < 250; ++i) {
    batch.push_back(
        domain::notification::NewNotification(9, notification_vo::NotificationType::Template(), "t", "c", i + 1));
  }
  notifications_->BulkCreate(ctx_, batch);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_GT(batch[i].ID(), 0u);
    ASSERT_EQ(notifications_->GetByID(ctx_, batch[i].ID())->RelatedID(), i + 1) << i;
  }

  // A row the table refuses (a title longer than its column) late in the
  // list: nothing is stored and nobody gets an id.
  std::vector<Notification> broken;
  for (int i = 0; i < 250; ++i) {
    broken.push_back(
        domain::notification::NewNotification(10, notification_vo::NotificationType::System(), "t", "c", std::nullopt));
  }
  // Index 240 has 240 good rows ahead of it. A count of zero afterwards therefore shows that the
  // good ones were undone too, and not just that the bad one was refused.
  broken[240] = domain::notification::ReconstructNotification(
      1, 10, notification_vo::NotificationType::System(), std::string(300, 'x'), "c", std::nullopt,
      notification_vo::ReadStatus::Unread(), std::nullopt, t0_, t0_);
  // Checks only the start of the message, since the rest is the database's own wording.
  EXPECT_EQ(
      ErrorText([&] { notifications_->BulkCreate(ctx_, broken); }).rfind("failed to bulk create notifications: ", 0),
      0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM notifications WHERE user_id = 10"), 0);
  // The entities must not keep ids of rows that were undone, or a caller could take them for
  // stored.
  EXPECT_EQ(broken.front().ID(), 0u);

  // Copies of one notification for many users, in one transaction.
  std::vector<std::uint64_t> users;
  for (std::uint64_t u = 1000; u < 1250; ++u) users.push_back(u);
  // The prototype itself is never stored; its user id is replaced for each copy. With 10000
  // characters of content, 250 copies come to about 2.5 million characters, so this also tries a
  // large write.
  const Notification prototype = domain::notification::NewNotification(
      users.front(), notification_vo::NotificationType::Announcement(), "Headline", std::string(10000, 'z'), 77);
  EXPECT_EQ(notifications_->BulkCreateCopies(ctx_, prototype, users), 250);
  // Counting distinct users shows that the 250 copies went to 250 different users. The other
  // conditions check that type, state and full content were carried over.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT user_id) FROM notifications WHERE related_id = 77 AND user_id >= 1000 AND "
                  "read_status = 'unread' AND type = 'announcement' AND CHAR_LENGTH(content) = 10000"),
            250);
  // User 1249 is the last in the list, so this looks at the very end of the batch.
  const auto copy = notifications_->ListByUserID(ctx_, 1249, 0, 0);
  ASSERT_EQ(copy.Items.size(), 1u);
  EXPECT_EQ(copy.Items[0].Title(), "Headline");
  EXPECT_EQ(copy.Items[0].CreatedAt(), t0_);
  // No users means nothing to do: the result is 0 and no error.
  EXPECT_EQ(notifications_->BulkCreateCopies(ctx_, prototype, {}), 0);
}

TEST_F(NotificationStoresTest, OneLiveTemplatePerType) {
  NotificationTemplate t = domain::notification::NewNotificationTemplate(
      notification_vo::TemplateType::Welcome(), "Welcome", "Hi {{.name}}", "Body", std::vector<std::string>{"name"});
  templates_->Create(ctx_, t);
  EXPECT_EQ(templates_->GetByTemplateType(ctx_, notification_vo::TemplateType::Welcome())->Variables(),
            std::vector<std::string>{"name"});
  EXPECT_FALSE(templates_->GetByTemplateType(ctx_, notification_vo::TemplateType::SystemMaintenance()).has_value());

  NotificationTemplate twin = domain::notification::NewNotificationTemplate(notification_vo::TemplateType::Welcome(),
                                                                            "Twin", "t", "c", std::nullopt);
  EXPECT_EQ(testing::AnswerOf([&] { templates_->Create(ctx_, twin); }), "409 template already exists (welcome)");
  // The refused template keeps id 0, so the same object can be created again below once the type
  // is free.
  EXPECT_EQ(twin.ID(), 0u);

  // Once the first is deleted, the type is free again.
  templates_->Delete(ctx_, t.ID());
  // A second deletion finds no live row and says so, instead of passing silently.
  EXPECT_EQ(Outcome([&] { templates_->Delete(ctx_, t.ID()); }), "404 notification template not found");
  templates_->Create(ctx_, twin);
  EXPECT_EQ(templates_->GetByTemplateType(ctx_, notification_vo::TemplateType::Welcome())->Name(), "Twin");

  // Disabling is not deleting: the template leaves the enabled list but still counts in the full
  // one. That total is 1 and not 2 because the deleted first template is not counted.
  twin.Disable();
  templates_->Update(ctx_, twin);
  EXPECT_TRUE(templates_->ListEnabled(ctx_).empty());
  EXPECT_EQ(templates_->List(ctx_, 1000, 0).Total, 1);
}

TEST_F(NotificationStoresTest, FanOutFindsEveryActiveUserPageByPage) {
  auto users = std::make_shared<UserRepository>(store_->DB(), testing::QuietLogger());
  std::vector<std::uint64_t> active;
  for (int i = 0; i < 7; ++i) {
    domain::user::UserPtr u = testing::NewTestUser("user" + std::to_string(i) + "@example.com");
    // Suspended before it is stored, in the middle of the seven, so the gap falls inside the walk
    // and not at its end.
    if (i == 3) u->Suspend("test");
    users->Create(ctx_, *u);
    if (i != 3) active.push_back(u->ID());
  }
  // Pages of 2 are far smaller than the six active users, so an adapter that stopped after the
  // first page would miss some. The comparison also expects the ids in the order of creation.
  application::notification::UserRepositoryAdapter adapter(users, 2);
  EXPECT_EQ(adapter.FindAllActiveUserIDs(ctx_), active);
}

}  // namespace
}  // namespace tavok::infrastructure::repository
