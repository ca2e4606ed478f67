/*
 * Drives ServiceDDD through fake stores and compares what comes back, what is stored and what is
 * logged, for announcements, per-user notifications and message templates. A test puts data in
 * through the fixture's helpers, may turn on a fail_* switch of a fake store, calls the service,
 * and then looks at the response or straight into the store's rows. Failures are compared as text:
 * a status code with a message where the error carries one, or the word "plain" where a store
 * failure comes through. Deleting, publishing and reading build on each other's status changes, so
 * the order of calls inside a test matters.
 */
#include "internal/application/notification/services/notification_facade.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/notification_fakes.hpp"

namespace tavok::application::notification {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using ::tavok::testing::AnswerOf;
using ::tavok::testing::Outcome;

// What a client is answered: the AppError anywhere in the chain, as
// Outcome writes it.
std::string Answer(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (...) {
    // The exception must be looked up here, inside the handler, because std::current_exception is
    // null once handling has ended.
    const auto e = shared::errors::GetAppError(std::current_exception());
    if (!e) return "500";
    // Details go in parentheses only when there are some, so a second "welcome" template reads
    // "409 template already exists (welcome)".
    return std::to_string(e->Code()) + " " + e->Message() + (e->Details().empty() ? "" : " (" + e->Details() + ")");
  }
}

// gtest builds a new object of this class for each test, so rows, ids, fail switches and captured
// logs never carry over from one test to the next.
class NotificationServiceTest : public ::testing::Test {
 protected:
  const Instant t0 = ParseRFC3339("2024-05-01T08:00:00Z");
  // Declared before f, so the clock already stands at t0 when the fixture is constructed and is
  // still there when the fixture is destroyed.
  testing::ManualClock clock{t0};
  testing::NotificationServiceFixture f;
  const shared::Context ctx = shared::Context::Background();
  // Refers to the service that f holds, so it has to stay below f: members are initialised in the
  // order they are declared.
  ServiceDDD& service = *f.service;

  // Goes through the service as creator 9 and returns the new id. Without a scheduled time the
  // draft can be published at once.
  std::uint64_t Draft(const std::string& content = "Body **bold**", std::optional<Instant> scheduled = std::nullopt) {
    CreateAnnouncementRequest req{"Title", content, "event", 2, scheduled, std::nullopt};
    return service.CreateAnnouncement(ctx, 9, req).ID;
  }
  // Publishes without the copy flag, so f.notifications stays as it was and a test can count its
  // own notifications.
  std::uint64_t Published(const std::string& content = "Body") {
    const std::uint64_t id = Draft(content);
    service.PublishAnnouncement(ctx, id, {false});
    return id;
  }
  // Writes straight to the fake store, past the service. The id is read from n after Create, which
  // is why n is a local variable and not a temporary.
  std::uint64_t NotificationFor(std::uint64_t user_id, const std::string& title = "t") {
    domain::notification::Notification n = domain::notification::NewNotification(
        user_id, domain::notification::valueobjects::NotificationType::System(), title, "c", std::nullopt);
    f.notifications->Create(ctx, n);
    return n.ID();
  }
};

TEST_F(NotificationServiceTest, CreateAnnouncementRefusesWhatTheEntityRefuses) {
  const AnnouncementResponse r = service.CreateAnnouncement(ctx, 9, {"Title", "Hello **you**", "event", 2, {}, {}});
  EXPECT_EQ(r.Status, "draft");
  EXPECT_EQ(r.Type, "event");
  EXPECT_EQ(r.ViewCount, 0);
  EXPECT_EQ(r.ContentHTML, "<p>Hello <strong>you</strong></p>\n");
  EXPECT_EQ(f.announcements->rows.at(r.ID).CreatorID(), 9u);

  EXPECT_EQ(Outcome([&] {
              service.CreateAnnouncement(ctx, 9, {"t", "c", "news", 2, {}, {}});
            }),
            "400 failed to create announcement: invalid announcement type: news");
  // 201 characters is one over the limit of 200 that the message names.
  EXPECT_EQ(Outcome([&] {
              service.CreateAnnouncement(ctx, 9, {std::string(201, 'x'), "c", "event", 2, {}, {}});
            }),
            "400 failed to create announcement: title exceeds maximum length of 200 characters");
  // Only the first, valid request left a row; both refusals stored nothing.
  EXPECT_EQ(f.announcements->rows.size(), 1u);
}

TEST_F(NotificationServiceTest, UpdateMergesPresentFieldsOnly) {
  const std::uint64_t id = Draft();
  // Fields left unset in the request mean "keep", so title and content must survive a change of
  // priority.
  UpdateAnnouncementRequest only_priority;
  only_priority.Priority = 5;
  const AnnouncementResponse r = service.UpdateAnnouncement(ctx, id, only_priority);
  EXPECT_EQ(r.Priority, 5);
  EXPECT_EQ(r.Title, "Title");
  EXPECT_EQ(r.Content, "Body **bold**");

  UpdateAnnouncementRequest too_long;
  too_long.Title = std::string(201, 'x');
  EXPECT_EQ(Outcome([&] { service.UpdateAnnouncement(ctx, id, too_long); }),
            "400 failed to update announcement: title exceeds maximum length of 200 characters");
  // The refusal must leave the stored row alone, not just the response: the old title is still
  // there.
  EXPECT_EQ(f.announcements->rows.at(id).Title(), "Title");
  EXPECT_EQ(Outcome([&] { service.UpdateAnnouncement(ctx, 404, only_priority); }), "404 announcement not found");
}

TEST_F(NotificationServiceTest, LookupsTellMissingRowsFromStoreFailures) {
  f.announcements->fail_find = true;
  // A broken store must not look like a missing row: it comes out as "plain" with the store's own
  // text, while the same lookup on a working store gives 404.
  EXPECT_EQ(Outcome([&] { service.GetAnnouncement(ctx, 1); }), "plain failed to find announcement: store unavailable");
  f.announcements->fail_find = false;
  EXPECT_EQ(Outcome([&] { service.GetAnnouncement(ctx, 1); }), "404 announcement not found");
  EXPECT_FALSE(f.log.WithMessage("failed to find announcement").empty());
}

TEST_F(NotificationServiceTest, DeleteRemovesADraftAndRetiresAPublishedAnnouncement) {
  // A draft is really removed, so a later lookup gives 404. A published announcement keeps its row
  // and only changes status to "expired".
  const std::uint64_t draft = Draft();
  service.DeleteAnnouncement(ctx, draft);
  EXPECT_EQ(Outcome([&] { service.GetAnnouncement(ctx, draft); }), "404 announcement not found");

  const std::uint64_t published = Published();
  service.DeleteAnnouncement(ctx, published);
  EXPECT_EQ(service.GetAnnouncement(ctx, published).Status, "expired");
  // Retiring a retired announcement again changes nothing.
  service.DeleteAnnouncement(ctx, published);
  EXPECT_EQ(service.GetAnnouncement(ctx, published).Status, "expired");
  // The retired announcement has left the published list but still counts in the full one. That
  // total is 1 and not 2 because the draft's row is gone.
  EXPECT_EQ(service.ListPublishedAnnouncements(ctx, 10, 0).Total, 0);
  EXPECT_EQ(service.ListAnnouncements(ctx, 10, 0).Total, 1);
}

TEST_F(NotificationServiceTest, PublishFollowsTheStatusMachine) {
  // Scheduled for 09:00 while t0 is 08:00. The refusal must also leave the status at "draft", so
  // that publishing can be tried again later.
  const std::uint64_t scheduled = Draft("c", t0 + 1h);
  EXPECT_EQ(AnswerOf([&] { service.PublishAnnouncement(ctx, scheduled, {false}); }),
            "409 cannot publish before scheduled time");
  EXPECT_EQ(f.announcements->rows.at(scheduled).Status().String(), "draft");

  const std::uint64_t id = Published();
  EXPECT_EQ(AnswerOf([&] { service.PublishAnnouncement(ctx, id, {false}); }),
            "409 cannot publish announcement with status published");
  // Deleting turns the published announcement into an expired one, and from that status it may be
  // published again, unlike from "published".
  service.DeleteAnnouncement(ctx, id);
  EXPECT_EQ(service.PublishAnnouncement(ctx, id, {false}).Status, "published");

  // Drafts can still be created with this switch on; only saving the changed status fails, which
  // brings the error out of the publish call.
  f.announcements->fail_update = true;
  const std::uint64_t other = Draft();
  EXPECT_EQ(Outcome([&] { service.PublishAnnouncement(ctx, other, {false}); }),
            "plain failed to save published announcement: store unavailable");
}

TEST_F(NotificationServiceTest, PublishWithCopiesReachesEveryActiveUserWithTheWholeText) {
  // An announcement longer than an ordinary notification may be.
  f.users->ids = {4, 7, 9};
  const std::string long_content(9000, 'x');
  const std::uint64_t id = Draft(long_content);
  service.PublishAnnouncement(ctx, id, {true});

  ASSERT_EQ(f.notifications->rows.size(), 3u);
  for (std::uint64_t u : f.users->ids) {
    const auto copies = f.notifications->Of(u);
    ASSERT_EQ(copies.size(), 1u) << "user " << u;
    EXPECT_EQ(copies[0].Type().String(), "announcement");
    EXPECT_EQ(copies[0].Title(), "Title");
    EXPECT_EQ(copies[0].Content(), long_content);
    // The copy points back to its announcement through RelatedID.
    EXPECT_EQ(copies[0].RelatedID(), id);
    EXPECT_TRUE(copies[0].ReadStatus().IsUnread());
  }
  // One log entry carries the number of copies, here 3 for users 4, 7 and 9. A missing entry makes
  // at(0) throw, which fails the test.
  EXPECT_EQ(f.log.WithMessage("notifications created for announcement").at(0)["count"], 3);
}

TEST_F(NotificationServiceTest, FailedCopiesLeaveThePublicationStanding) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Empty when the case should log no failure at all.
    std::string logged;
  };
  // The quiet case has to stay first: the log is not cleared between cases, and it expects no
  // failure entry so far.
  const std::vector<Case> cases = {
      {"no active user", [&] { f.users->ids.clear(); }, ""},
      {"users unreadable", [&] { f.users->fail = true; }, "failed to fetch user IDs: store unavailable"},
      {"copies refused by the store", [&] { f.notifications->fail_bulk = true; },
       "failed to bulk create notifications: store unavailable"},
  };
  for (const Case& c : cases) {
    // Puts the switches back to a working state before arrange breaks one thing, so a case does
    // not inherit the fault of the one before it.
    f.users->ids = {1, 2, 3};
    f.users->fail = false;
    f.notifications->fail_bulk = false;
    c.arrange();
    const std::uint64_t id = Draft();
    EXPECT_EQ(service.PublishAnnouncement(ctx, id, {true}).Status, "published") << c.name;
    EXPECT_TRUE(f.notifications->rows.empty()) << c.name;
    const auto failures = f.log.WithMessage("failed to create notifications");
    if (c.logged.empty()) {
      EXPECT_TRUE(failures.empty()) << c.name;
    } else {
      ASSERT_FALSE(failures.empty()) << c.name;
      // Earlier cases have left entries of the same message, so the newest one is compared.
      EXPECT_EQ(failures.back()["error"], c.logged) << c.name;
    }
  }
  // Without the flag nobody is notified.
  f.users->ids = {1, 2};
  service.PublishAnnouncement(ctx, Draft(), {false});
  EXPECT_TRUE(f.notifications->rows.empty());
}

TEST_F(NotificationServiceTest, ReadersSeePublishedAnnouncementsAndCountViews) {
  const std::uint64_t draft = Draft();
  const std::uint64_t published = Published();
  // The third argument asks for the reader's view, in which a draft does not exist. The refused
  // read must not count as a view either.
  EXPECT_EQ(Outcome([&] { service.GetAnnouncement(ctx, draft, true); }), "404 announcement not found");
  EXPECT_EQ(f.announcements->rows.at(draft).ViewCount(), 0);
  EXPECT_EQ(service.GetAnnouncement(ctx, published, true).ViewCount, 1);
  // Reading without the reader flag counts too: this is the draft's first successful read, so it
  // shows 1.
  EXPECT_EQ(service.GetAnnouncement(ctx, draft).ViewCount, 1);

  f.announcements->fail_increment = true;
  // A view that cannot be counted must not cost the reader the page. The count stays at the 1 from
  // the earlier read and the failure is only logged.
  EXPECT_EQ(service.GetAnnouncement(ctx, published, true).ViewCount, 1);
  EXPECT_FALSE(f.log.WithMessage("failed to update view count").empty());

  // Offset 5 lies past the single published row: the page is empty, but the total still says 1.
  const auto list = service.ListPublishedAnnouncements(ctx, 10, 5);
  EXPECT_EQ(list.Total, 1);
  EXPECT_TRUE(list.Items.empty());
  EXPECT_EQ(list.Offset, 5);
}

TEST_F(NotificationServiceTest, NotificationsBelongToTheirOwner) {
  const std::uint64_t mine = NotificationFor(1);
  const std::uint64_t theirs = NotificationFor(2);
  // All three operations act as user 1, so theirs, which belongs to user 2, is refused with 403,
  // while the unknown id 999 gives 404.
  const std::vector<std::pair<const char*, std::function<void(std::uint64_t)>>> operations = {
      {"read", [&](std::uint64_t id) { service.MarkNotificationAsRead(ctx, id, 1); }},
      {"archive", [&](std::uint64_t id) { service.ArchiveNotification(ctx, id, 1); }},
      {"delete", [&](std::uint64_t id) { service.DeleteNotification(ctx, id, 1); }},
  };
  for (const auto& [name, op] : operations) {
    EXPECT_EQ(Outcome([&] { op(theirs); }), "403 you don't have permission to access this notification") << name;
    EXPECT_EQ(Outcome([&] { op(999); }), "404 notification not found") << name;
  }
  EXPECT_TRUE(f.notifications->rows.at(theirs).ReadStatus().IsUnread());

  service.MarkNotificationAsRead(ctx, mine, 1);
  // Marking a read notification as read again is accepted quietly.
  service.MarkNotificationAsRead(ctx, mine, 1);
  EXPECT_TRUE(f.notifications->rows.at(mine).ReadStatus().IsRead());
  service.ArchiveNotification(ctx, mine, 1);
  // An archived notification counts as missing for its owner, so the second archive is a 404 and
  // not a silent success.
  EXPECT_EQ(Outcome([&] { service.ArchiveNotification(ctx, mine, 1); }), "404 notification not found");
}

TEST_F(NotificationServiceTest, UnreadListsCountsAndMarkAll) {
  // The fake numbers rows from 1, so user 1 owns ids 1 to 5 and user 2 owns id 6. The id 1 marked
  // as read below is therefore user 1's oldest.
  for (int i = 0; i < 5; ++i) NotificationFor(1);
  NotificationFor(2);
  service.MarkNotificationAsRead(ctx, 1, 1);

  // User 1, two per page, from the start. Five less the one read leaves a total of 4, of which the
  // page holds two, newest first, so id 5 leads.
  const auto unread = service.ListNotifications(ctx, {1, 2, 0, "unread"});
  EXPECT_EQ(unread.Total, 4);
  EXPECT_EQ(unread.Items.size(), 2u);
  EXPECT_EQ(unread.Items[0].ID, 5u);
  // Only "unread" narrows the list here: "read" still counts all five, although a single one has
  // been read.
  EXPECT_EQ(service.ListNotifications(ctx, {1, 10, 0, "read"}).Total, 5);
  EXPECT_EQ(service.GetUnreadCount(ctx, 1).Count, 4);

  service.MarkAllNotificationsAsRead(ctx, 1);
  EXPECT_EQ(service.GetUnreadCount(ctx, 1).Count, 0);
  // User 2's notification stays unread when user 1 marks everything.
  EXPECT_EQ(service.GetUnreadCount(ctx, 2).Count, 1);
}

TEST_F(NotificationServiceTest, TemplatesAreCreatedOncePerTypeAndRendered) {
  const TemplateResponse t =
      service.CreateTemplate(ctx, {"welcome", "Welcome", "Hi {{.name}}", "**{{.name}}**, {{.missing}}", {"name"}});
  EXPECT_EQ(t.Variables, std::vector<std::string>{"name"});
  // Answer is used here because it also shows the details, which name the type that is already
  // taken.
  EXPECT_EQ(Answer([&] {
              service.CreateTemplate(ctx, {"welcome", "Again", "t", "c", {}});
            }),
            "409 template already exists (welcome)");
  EXPECT_EQ(Outcome([&] {
              service.CreateTemplate(ctx, {"farewell", "n", "t", "c", {}});
            }),
            "400 failed to create template: invalid template type: farewell");

  RenderTemplateRequest req{"welcome", std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "Ada"}})};
  const RenderTemplateResponse r = service.RenderTemplate(ctx, req);
  EXPECT_EQ(r.Title, "Hi Ada");
  EXPECT_EQ(r.Content, "**Ada**, <no value>");
  // "<no value>" reads as raw HTML to the renderer, which leaves it out.
  EXPECT_EQ(r.ContentHTML, "<p><strong>Ada</strong>, </p>\n");

  // Creating a "farewell" template was refused with 400 as an invalid type, but rendering one
  // gives the same 404 as a type that merely has no template stored.
  for (const char* type : {"system_maintenance", "farewell"}) {
    EXPECT_EQ(Outcome([&] {
                service.RenderTemplate(ctx, {type, nullptr});
              }),
              std::string("404 template (") + type + ")");
  }
  f.templates->fail_find = true;
  EXPECT_EQ(Outcome([&] { service.RenderTemplate(ctx, req); }), "plain failed to find template: store unavailable");
  // The listing does not go through the lookup that fail_find breaks, and it still holds just the
  // one "welcome" template.
  EXPECT_EQ(service.ListTemplates(ctx).size(), 1u);
}

}  // namespace
}  // namespace tavok::application::notification
