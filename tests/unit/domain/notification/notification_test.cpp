/*
 * Covers single-user notifications: the creation checks, reading, archiving, and rebuilding from
 * stored values. The manual clock is moved between steps so that each stamp shows which call set
 * it last. Marking as read twice is harmless, whereas archiving twice is an error, and the tests
 * keep that difference in place.
 */
#include "internal/domain/notification/notification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::notification {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::NotificationType;
using valueobjects::ReadStatus;

// What f throws, or "" when it succeeds.
using ::tavok::testing::ErrorOf;

// The clock is built from t0, so the order of these two members matters.
class NotificationTest : public ::testing::Test {
 protected:
  const Instant t0 = ParseRFC3339("2024-05-01T08:00:00Z");
  testing::ManualClock clock{t0};
};

// The first rows break several rules at once and expect the earliest one to be reported: user,
// type, title, then content.
TEST_F(NotificationTest, NewNotificationChecksInOrder) {
  struct Case {
    std::uint64_t user;
    std::string type, title;
    std::size_t content_bytes;
    std::string error;
  };
  // The content limit depends on the type: "activity" passes at 5000 bytes and fails at 5001,
  // while "announcement" passes at 10000 and fails at 10001.
  const std::vector<Case> cases = {
      {0, "bogus", "", 0, "user ID is required"},
      {1, "bogus", "", 0, "invalid notification type"},
      {1, "system", "", 0, "title is required"},
      {1, "system", std::string(201, 't'), 0, "title exceeds maximum length of 200 characters"},
      {1, "system", "t", 0, "content is required"},
      {1, "activity", "t", 5000, ""},
      {1, "activity", "t", 5001, "content exceeds maximum length of 5000 characters"},
      // A copy of an announcement carries the announcement's own limit.
      {1, "announcement", "t", 10000, ""},
      {1, "announcement", "t", 10001, "content exceeds maximum length of 10000 characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                NewNotification(c.user, NotificationType(c.type), c.title, std::string(c.content_bytes, 'c'), 5);
              }),
              c.error)
        << c.type << " with " << c.content_bytes << " bytes";
  }
  // Starts unread and unarchived, with ID 0 until SetID is called.
  const Notification n = NewNotification(3, NotificationType::Announcement(), "t", "c", 42);
  EXPECT_EQ(n.ID(), 0u);
  EXPECT_TRUE(n.ReadStatus().IsUnread());
  EXPECT_FALSE(n.IsArchived());
  EXPECT_EQ(n.RelatedID(), 42u);
  EXPECT_EQ(n.CreatedAt(), t0);
}

TEST_F(NotificationTest, ReadAndArchive) {
  // Stamps lie two hours back, so they cannot be confused with times set by the calls below.
  Notification n = ReconstructNotification(5, 3, NotificationType::System(), "t", "c", std::nullopt,
                                           ReadStatus::Unread(), std::nullopt, t0 - 2h, t0 - 2h);
  clock.Advance(1h);
  n.MarkAsRead();
  EXPECT_TRUE(n.ReadStatus().IsRead());
  EXPECT_EQ(n.UpdatedAt(), t0 + 1h);
  clock.Advance(1h);
  // Already read, so the call does nothing: the stamp stays at t0 + 1h although the clock shows t0
  // + 2h.
  n.MarkAsRead();
  EXPECT_EQ(n.UpdatedAt(), t0 + 1h);

  n.Archive();
  EXPECT_TRUE(n.IsArchived());
  EXPECT_EQ(n.ArchivedAt(), t0 + 2h);
  EXPECT_EQ(n.UpdatedAt(), t0 + 2h);
  // Archiving leaves the read status alone.
  EXPECT_TRUE(n.ReadStatus().IsRead());
  // Moves to t0 + 3h, so a refused Archive that still wrote its time would show up in ArchivedAt.
  clock.Advance(1h);
  EXPECT_EQ(ErrorOf([&] { n.Archive(); }), "notification is already archived");
  EXPECT_EQ(n.ArchivedAt(), t0 + 2h);
}

TEST_F(NotificationTest, ReconstructAndSetID) {
  // Passes an empty title and content throughout; the first expectation shows that stored
  // notifications may have both.
  const auto reconstruct = [&](std::uint64_t id, std::uint64_t user, std::string type, std::string read) {
    return ErrorOf([&] {
      ReconstructNotification(id, user, NotificationType(type), "", "", std::nullopt, ReadStatus(read), std::nullopt,
                              t0, t0);
    });
  };
  EXPECT_EQ(reconstruct(1, 1, "template", "read"), "");
  EXPECT_EQ(reconstruct(0, 1, "system", "read"), "notification ID cannot be zero");
  EXPECT_EQ(reconstruct(1, 0, "system", "read"), "user ID is required");
  EXPECT_EQ(reconstruct(1, 1, "news", "read"), "invalid notification type");
  EXPECT_EQ(reconstruct(1, 1, "system", "seen"), "invalid read status");

  Notification n = NewNotification(1, NotificationType::System(), "t", "c", std::nullopt);
  EXPECT_EQ(ErrorOf([&] { n.SetID(0); }), "notification ID cannot be zero");
  // An ID can be given once. Zero is refused beforehand and does not use up that one chance.
  n.SetID(4);
  EXPECT_EQ(ErrorOf([&] { n.SetID(5); }), "notification ID is already set");
  // The checking constructors quote the refused word, while the reconstruct errors above do not.
  // "News" also differs from known words in case, and matching fails.
  EXPECT_EQ(ErrorOf([] { valueobjects::NewReadStatus("seen"); }), "invalid read status: seen");
  EXPECT_EQ(ErrorOf([] { valueobjects::NewNotificationType("News"); }), "invalid notification type: News");
}

}  // namespace
}  // namespace tavok::domain::notification
