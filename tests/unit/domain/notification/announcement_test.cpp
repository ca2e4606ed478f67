/*
 * Exercises the life of an announcement: creation, publishing, expiry, editing, rebuilding from
 * stored values and the status transition table. Timestamps can be compared exactly because a
 * manual clock stands at a fixed t0, while announcements from the Stored helper were last updated
 * a day earlier. UpdatedAt therefore tells the outcome of a call: t0 means it changed something,
 * t0 - 24h means it left the object alone. Failures are compared by message, and table rows with
 * several bad fields show which check runs first.
 */
#include "internal/domain/notification/announcement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::notification {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::AnnouncementStatus;
using valueobjects::AnnouncementType;

// What f throws, or "" when it succeeds.
using ::tavok::testing::ErrorOf;
using ::tavok::testing::Outcome;

// A string of n bytes made of three-byte characters where it can be.
std::string Bytes(std::size_t n, bool wide = false) {
  if (!wide) return std::string(n, 'a');
  // Three bytes are added while they fit and the rest is padded, so the result has exactly n
  // bytes. For n = 200 the loop adds 66 characters (198 bytes) and the return adds "aa".
  std::string s;
  while (s.size() + 3 <= n) s += "\xE5\x85\xAC";  // 公
  return s + std::string(n - s.size(), 'a');
}

// GoogleTest builds a new fixture for each test, so moving the clock in one test does not affect
// another.
class AnnouncementTest : public ::testing::Test {
 protected:
  // Must stay declared above clock: members are initialised in declaration order, and clock starts
  // from t0.
  const Instant t0 = ParseRFC3339("2024-05-01T08:00:00Z");
  testing::ManualClock clock{t0};

  // Goes through ReconstructAnnouncement, which lets a test start in a status such as "expired" or
  // "deleted" without walking there through transitions.
  Announcement Stored(const std::string& status, std::optional<Instant> scheduled = std::nullopt,
                      std::optional<Instant> expires = std::nullopt) {
    return ReconstructAnnouncement(7, "Title", "Body", AnnouncementType::System(), AnnouncementStatus(status), 1, 3,
                                   scheduled, expires, 4, t0 - 48h, t0 - 24h);
  }
};

// A row that breaks several rules expects the message of the earliest check, so reordering the
// checks in NewAnnouncement fails here.
TEST_F(AnnouncementTest, NewAnnouncementChecksInOrder) {
  struct Case {
    std::string title, content, type;
    std::uint64_t creator;
    int priority;
    std::optional<Instant> scheduled, expires;
    std::string error;
  };
  const std::optional<Instant> none;
  // Limits count bytes: 201 wide bytes are just 67 characters and are still refused, while exactly
  // 200 pass. Type words are case-sensitive. The window is refused when the expiry lies before the
  // schedule; equal instants pass, and an expiry already behind the clock passes when no schedule
  // is given.
  const std::vector<Case> cases = {
      {"", "", "bogus", 0, 0, none, none, "title is required"},
      {Bytes(201), "", "bogus", 0, 0, none, none, "title exceeds maximum length of 200 characters"},
      {Bytes(201, true), "c", "system", 1, 3, none, none, "title exceeds maximum length of 200 characters"},
      {Bytes(200), "", "bogus", 0, 0, none, none, "content is required"},
      {"t", Bytes(10001), "bogus", 0, 0, none, none, "content exceeds maximum length of 10000 characters"},
      {"t", Bytes(10000), "bogus", 0, 0, none, none, "invalid announcement type"},
      {"t", "c", "System", 1, 3, none, none, "invalid announcement type"},
      {"t", "c", "event", 0, 0, none, none, "creator ID is required"},
      {"t", "c", "event", 1, 0, none, none, "priority must be between 1 and 5"},
      {"t", "c", "event", 1, 6, none, none, "priority must be between 1 and 5"},
      {"t", "c", "maintenance", 1, 5, t0, t0 - 1s, "expires at must be after scheduled at"},
      {"t", "c", "maintenance", 1, 1, t0, t0, ""},
      {"t", "c", "maintenance", 1, 1, none, t0 - 1s, ""},
      {"t", "c", "maintenance", 1, 1, t0 + 1s, none, ""},
      {Bytes(200, true), Bytes(10000, true), "system", 1, 3, none, none, ""},
  };
  for (const Case& c : cases) {
    // AnnouncementType(c.type) accepts "bogus" without throwing, which is why the title and
    // content errors can surface before the type error.
    EXPECT_EQ(ErrorOf([&] {
                NewAnnouncement(c.title, c.content, AnnouncementType(c.type), c.creator, c.priority, c.scheduled,
                                c.expires);
              }),
              c.error)
        << "title " << c.title.size() << " bytes, type " << c.type << ", priority " << c.priority;
  }

  // The rows above check just the error, so one valid announcement is inspected here for its
  // starting values. Its ID stays 0 until SetID is called.
  const Announcement a = NewAnnouncement("t", "c", AnnouncementType::Event(), 9, 2, t0 + 1h, t0 + 2h);
  EXPECT_EQ(a.ID(), 0u);
  EXPECT_TRUE(a.Status().IsDraft());
  EXPECT_EQ(a.ViewCount(), 0);
  EXPECT_EQ(a.CreatedAt(), t0);
  EXPECT_EQ(a.UpdatedAt(), t0);
  EXPECT_EQ(a.ScheduledAt(), t0 + 1h);
  EXPECT_EQ(a.ExpiresAt(), t0 + 2h);
}

// Publishing depends on two things, the current status and where the clock stands between schedule
// and expiry.
TEST_F(AnnouncementTest, PublishFollowsTheStatusMachineAndTheWindow) {
  struct Case {
    const char* name;
    Announcement announcement;
    std::string outcome;  // as Outcome writes it
  };
  // Both window edges are inclusive: with the clock at t0, a schedule or expiry of exactly t0
  // publishes, while a schedule one second ahead or an expiry one second past is refused. An
  // expired announcement can be published again if its expiry is absent or still ahead. The vector
  // is not const because Publish changes the element.
  std::vector<Case> cases = {
      {"draft", Stored("draft"), "ok"},
      {"expired, no expiry", Stored("expired"), "ok"},
      {"expired, expiry ahead", Stored("expired", std::nullopt, t0 + 1h), "ok"},
      {"expired, expiry passed", Stored("expired", std::nullopt, t0 - 1s), "409 cannot publish expired announcement"},
      {"at the expiry instant", Stored("draft", std::nullopt, t0), "ok"},
      {"before the schedule", Stored("draft", t0 + 1s), "409 cannot publish before scheduled time"},
      {"at the schedule", Stored("draft", t0), "ok"},
      // A status that does not lead to published is a conflict.
      {"already published", Stored("published"), "409 cannot publish announcement with status published"},
      {"deleted", Stored("deleted"), "409 cannot publish announcement with status deleted"},
  };
  for (Case& c : cases) {
    // Copied before the call, since Publish may change the status that the failure branch compares
    // against.
    const std::string before = c.announcement.Status().String();
    EXPECT_EQ(Outcome([&] { c.announcement.Publish(); }), c.outcome) << c.name;
    if (c.outcome == "ok") {
      EXPECT_TRUE(c.announcement.Status().IsPublished()) << c.name;
      EXPECT_EQ(c.announcement.UpdatedAt(), t0) << c.name;
    } else {
      // A refused Publish must leave both status and stamp as they were, so the checks have to
      // come before the first assignment.
      EXPECT_EQ(c.announcement.Status().String(), before) << c.name;
      EXPECT_EQ(c.announcement.UpdatedAt(), t0 - 24h) << c.name;
    }
  }
}

// Three starting points give three results: a draft is refused, an expired announcement is a
// silent no-op, and a published one changes.
TEST_F(AnnouncementTest, MarkAsExpired) {
  Announcement draft = Stored("draft");
  EXPECT_EQ(ErrorOf([&] { draft.MarkAsExpired(); }), "cannot mark announcement with status draft as expired");
  EXPECT_TRUE(draft.Status().IsDraft());

  Announcement expired = Stored("expired");
  EXPECT_NO_THROW(expired.MarkAsExpired());
  // Still the stored stamp, so repeating the call does not count as an update.
  EXPECT_EQ(expired.UpdatedAt(), t0 - 24h);

  Announcement published = Stored("published");
  published.MarkAsExpired();
  EXPECT_TRUE(published.Status().IsExpired());
  EXPECT_EQ(published.UpdatedAt(), t0);
}

TEST_F(AnnouncementTest, UpdateReplacesTheEditableFieldsOnly) {
  Announcement a = Stored("published", t0 - 2h, t0 + 2h);
  // These three calls each break one rule. The old title and expiry checked afterwards show that a
  // failed Update does not apply the valid arguments it was given.
  EXPECT_EQ(ErrorOf([&] { a.Update(Bytes(201), "c", 3, std::nullopt); }),
            "title exceeds maximum length of 200 characters");
  EXPECT_EQ(ErrorOf([&] { a.Update("t", "", 3, std::nullopt); }), "content is required");
  EXPECT_EQ(ErrorOf([&] { a.Update("t", "c", 0, std::nullopt); }), "priority must be between 1 and 5");
  EXPECT_EQ(a.Title(), "Title");
  EXPECT_EQ(a.ExpiresAt(), t0 + 2h);

  // The order of the two instants is not checked on update.
  a.Update("New", "Text", 5, t0 - 3h);
  EXPECT_EQ(a.Title(), "New");
  EXPECT_EQ(a.Content(), "Text");
  EXPECT_EQ(a.Priority(), 5);
  EXPECT_EQ(a.ExpiresAt(), t0 - 3h);
  // Update takes no schedule, so the stored one survives even though the new expiry now lies an
  // hour before it.
  EXPECT_EQ(a.ScheduledAt(), t0 - 2h);
  EXPECT_TRUE(a.Status().IsPublished());
  EXPECT_EQ(a.UpdatedAt(), t0);
  // An absent expiry clears the stored one; it does not mean "keep the current value".
  a.Update("New", "Text", 5, std::nullopt);
  EXPECT_FALSE(a.ExpiresAt().has_value());
}

TEST_F(AnnouncementTest, ReconstructChecksOnlyWhatStorageCannotHold) {
  // Type and status arrive as plain words so that unknown ones can be tried; the creator is fixed
  // at 1 and the window is left open.
  const auto reconstruct = [&](std::uint64_t id, std::string title, std::string content, std::string type,
                               std::string status, int priority) {
    return ErrorOf([&] {
      ReconstructAnnouncement(id, title, content, AnnouncementType(type), AnnouncementStatus(status), 1, priority,
                              std::nullopt, std::nullopt, 0, t0, t0);
    });
  };
  // A 255-byte title and an empty content would both be refused by NewAnnouncement, yet stored
  // rows holding them must still load.
  EXPECT_EQ(reconstruct(1, Bytes(255), "", "system", "deleted", 1), "");
  EXPECT_EQ(reconstruct(0, "t", "c", "system", "draft", 3), "announcement ID cannot be zero");
  EXPECT_EQ(reconstruct(1, "", "c", "system", "draft", 3), "title is required");
  EXPECT_EQ(reconstruct(1, "t", "c", "news", "draft", 3), "invalid announcement type");
  // The message here does not quote the word, unlike the one from NewAnnouncementStatus tested
  // further down.
  EXPECT_EQ(reconstruct(1, "t", "c", "system", "archived", 3), "invalid status");
  EXPECT_EQ(reconstruct(1, "t", "c", "system", "draft", 0), "priority must be between 1 and 5");
}

TEST_F(AnnouncementTest, SetIDViewsAndExpiry) {
  Announcement a = NewAnnouncement("t", "c", AnnouncementType::System(), 1, 3, std::nullopt, t0 + 1s);
  EXPECT_EQ(ErrorOf([&] { a.SetID(0); }), "announcement ID cannot be zero");
  a.SetID(12);
  // The first assigned ID is final; the refused second call leaves 12 in place.
  EXPECT_EQ(ErrorOf([&] { a.SetID(13); }), "announcement ID is already set");
  EXPECT_EQ(a.ID(), 12u);

  // One hour passes the one-second expiry and also makes a changed stamp visible in the UpdatedAt
  // check below.
  clock.Advance(1h);
  a.IncrementViewCount();
  EXPECT_EQ(a.ViewCount(), 1);
  // Counting a view is not an edit, so the stamp stays at creation time.
  EXPECT_EQ(a.UpdatedAt(), t0);
  // IsExpired looks at the clock: this announcement was never published or marked as expired.
  EXPECT_TRUE(a.IsExpired());
  EXPECT_TRUE(a.GetEvents().empty());
}

TEST(AnnouncementStatusTest, TransitionsAndWords) {
  // Nothing leads out of "deleted" in the pair tried here, and an unknown word such as "archived"
  // yields false instead of throwing.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"draft", "published", true},    {"draft", "deleted", true},     {"draft", "expired", false},
      {"published", "expired", true},  {"published", "deleted", true}, {"published", "draft", false},
      {"expired", "published", true},  {"expired", "deleted", true},   {"deleted", "published", false},
      {"archived", "published", false}};
  for (const auto& [from, to, allowed] : cases) {
    EXPECT_EQ(AnnouncementStatus(from).CanTransitionTo(AnnouncementStatus(to)), allowed) << from << " -> " << to;
  }
  // The New... functions check the word and quote it in the error, whereas constructing the type
  // directly, as in the loop above, does not.
  EXPECT_EQ(ErrorOf([] { valueobjects::NewAnnouncementStatus("Draft"); }), "invalid announcement status: Draft");
  EXPECT_EQ(ErrorOf([] { valueobjects::NewAnnouncementType("news"); }), "invalid announcement type: news");
  EXPECT_TRUE(valueobjects::NewAnnouncementStatus("expired").IsExpired());
}

}  // namespace
}  // namespace tavok::domain::notification
