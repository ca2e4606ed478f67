#include "internal/domain/ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::ticket {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::Category;
using valueobjects::Priority;
using valueobjects::TicketStatus;

constexpr std::uint64_t kOwner = 10;
constexpr std::uint64_t kAdmin = 20;

Ticket NewOpen(const std::string& priority = "medium") {
  return NewTicket("TK20240501-AAAAAA", "VPN down", "nothing connects", Category("technical"), Priority(priority),
                   kOwner, {}, "");
}

class TicketTest : public ::testing::Test {
 protected:
  testing::ManualClock clock_{ParseRFC3339("2024-05-01T08:00:00Z")};
};

TEST_F(TicketTest, NewRefusesBadInput) {
  struct Case {
    const char* title;
    const char* description;
    const char* category;
    const char* priority;
    const char* want;
  };
  const Case cases[] = {
      {"", "d", "technical", "low", "400 title is required"},
      {"t", "", "technical", "low", "400 description is required"},
      {"t", "d", "hardware", "low", "400 invalid category: hardware"},
      {"t", "d", "technical", "critical", "400 invalid priority: critical"},
      {"t", "d", "Technical", "low", "400 invalid category: Technical"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::Outcome([&] {
                (void)NewTicket("n", c.title, c.description, Category(c.category), Priority(c.priority), kOwner, {},
                                "");
              }),
              c.want);
  }
}

TEST_F(TicketTest, DeadlineFollowsThePriority) {
  const std::pair<const char*, int> cases[] = {{"low", 72}, {"medium", 24}, {"high", 8}, {"urgent", 2}};
  for (const auto& [priority, hours] : cases) {
    const Ticket t = NewOpen(priority);
    EXPECT_EQ(t.Fields().SLADueTime, clock_.Now() + std::chrono::hours(hours)) << priority;
    EXPECT_EQ(t.Status(), TicketStatus::Open());
    EXPECT_EQ(t.Version(), 1);
  }
}

TEST_F(TicketTest, OverdueOnlyWhilePending) {
  Ticket t = NewOpen("urgent");
  EXPECT_FALSE(t.IsOverdue(clock_.Now() + 2h));
  EXPECT_TRUE(t.IsOverdue(clock_.Now() + 2h + 1us));
  t.ChangeStatus(TicketStatus::Resolved());
  EXPECT_FALSE(t.IsOverdue(clock_.Now() + 100h));
  t.ChangeStatus(TicketStatus::Reopened());
  EXPECT_TRUE(t.IsOverdue(clock_.Now() + 100h));
}

TEST_F(TicketTest, LifeCycleKeepsItsTimes) {
  Ticket t = NewOpen();
  clock_.Advance(1h);
  t.ChangeStatus(TicketStatus::Resolved());
  const auto resolved_at = clock_.Now();
  EXPECT_EQ(t.Fields().ResolvedTime, resolved_at);
  EXPECT_EQ(t.Fields().ClosedAt, std::nullopt);

  clock_.Advance(1h);
  t.ChangeStatus(TicketStatus::Closed());
  EXPECT_EQ(t.Fields().ClosedAt, clock_.Now());
  EXPECT_EQ(t.Fields().ResolvedTime, resolved_at);

  t.ChangeStatus(TicketStatus::Reopened());
  EXPECT_EQ(t.Fields().ClosedAt, std::nullopt);
  EXPECT_EQ(t.Fields().ResolvedTime, std::nullopt);
  EXPECT_EQ(t.Version(), 4);
  EXPECT_EQ(t.UpdatedAt(), clock_.Now());
}

TEST_F(TicketTest, RefusedMovesChangeNothing) {
  struct Case {
    std::vector<const char*> path;  // moves that reach the starting status
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {{"closed"}, "in_progress", "409 cannot change ticket status from closed to in_progress"},
      {{}, "open", "409 cannot change ticket status from open to open"},
      {{"resolved"}, "in_progress", "409 cannot change ticket status from resolved to in_progress"},
      {{"in_progress"}, "reopened", "409 cannot change ticket status from in_progress to reopened"},
      {{}, "pending", "400 invalid status: pending"},
  };
  for (const Case& c : cases) {
    Ticket t = NewOpen();
    for (const char* step : c.path) t.ChangeStatus(TicketStatus(step));
    const auto before = t.Fields();
    clock_.Advance(1s);
    EXPECT_EQ(testing::Outcome([&] { t.ChangeStatus(TicketStatus(c.target)); }), c.want);
    EXPECT_EQ(t.Status(), before.Status) << c.target;
    EXPECT_EQ(t.Version(), before.Version) << c.target;
    EXPECT_EQ(t.UpdatedAt(), before.UpdatedAt) << c.target;
  }
}

TEST_F(TicketTest, AssignTakesUpWaitingTickets) {
  struct Case {
    std::vector<const char*> path;
    const char* want_status;
  };
  const Case cases[] = {
      {{}, "in_progress"},
      {{"resolved", "reopened"}, "in_progress"},
      {{"resolved"}, "resolved"},
      {{"in_progress"}, "in_progress"},
  };
  for (const Case& c : cases) {
    Ticket t = NewOpen();
    for (const char* step : c.path) t.ChangeStatus(TicketStatus(step));
    t.Assign(kAdmin);
    EXPECT_EQ(t.AssigneeID(), kAdmin);
    EXPECT_EQ(t.Status().String(), c.want_status);
  }

  Ticket closed = NewOpen();
  closed.ChangeStatus(TicketStatus::Closed());
  EXPECT_EQ(testing::Outcome([&] { closed.Assign(kAdmin); }), "409 cannot assign a closed ticket");
  EXPECT_EQ(closed.AssigneeID(), std::nullopt);
}

TEST_F(TicketTest, ResponseTimeIsTheFirstAdministratorReplyTheOwnerCanRead) {
  Ticket t = NewOpen();
  clock_.Advance(1min);
  t.RecordComment(NewComment(1, kOwner, "any news?", false), false);
  t.RecordComment(NewComment(1, kAdmin, "looking into it", true), true);
  EXPECT_EQ(t.Fields().ResponseTime, std::nullopt);

  clock_.Advance(1min);
  const Comment reply = NewComment(1, kAdmin, "fixed on our side", false);
  t.RecordComment(reply, true);
  EXPECT_EQ(t.Fields().ResponseTime, reply.CreatedAt);
  clock_.Advance(1min);
  t.RecordComment(NewComment(1, kAdmin, "anything else?", false), true);
  EXPECT_EQ(t.Fields().ResponseTime, reply.CreatedAt);
  EXPECT_EQ(t.UpdatedAt(), clock_.Now());

  // An administrator writing on a ticket of their own is not a response.
  Ticket own = NewTicket("n", "t", "d", Category("other"), Priority("low"), kAdmin, {}, "");
  own.RecordComment(NewComment(2, kAdmin, "note", false), true);
  EXPECT_EQ(own.Fields().ResponseTime, std::nullopt);

  t.ChangeStatus(TicketStatus::Closed());
  EXPECT_EQ(testing::Outcome([&] { t.RecordComment(NewComment(1, kOwner, "late", false), false); }),
            "409 cannot comment on a closed ticket");
  EXPECT_EQ(testing::Outcome([] { (void)NewComment(1, kOwner, "", false); }), "400 content is required");
}

TEST_F(TicketTest, NumberCarriesTheBusinessDate) {
  // 20:00 UTC is already the next day in the default business zone (+08:00).
  const std::string number = NewTicketNumber(ParseRFC3339("2024-05-01T20:00:00Z"));
  EXPECT_TRUE(std::regex_match(number, std::regex("TK20240502-[2-9A-HJ-NP-Z]{6}"))) << number;
  EXPECT_NE(NewTicketNumber(clock_.Now()), NewTicketNumber(clock_.Now()));
}

}  // namespace
}  // namespace tavok::domain::ticket
