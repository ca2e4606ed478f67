// The ticket store against the real MariaDB.
#include "internal/infrastructure/repository/ticket_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using domain::ticket::Ticket;
namespace ticket_vo = domain::ticket::valueobjects;

const shared::Context kTicketsCtx = shared::Context::Background();

// Gives each test its own database, a repository on it and a clock moved by hand, so creation,
// update and response times can be compared exactly.
class TicketRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("tickets");
    repo_ = std::make_shared<TicketRepository>(store_->DB(), testing::QuietLogger());
  }

  // Creates and stores a ticket, and returns the object with the id that Create filled in. The
  // tags include a non-ASCII word and the metadata is JSON text, so a read back also shows whether
  // both survive storage unchanged. Creation times come from clock_, so tickets opened without
  // advancing it share one time.
  Ticket Open(std::uint64_t creator, const std::string& number, const std::string& priority = "medium",
              const std::string& category = "technical") {
    Ticket t =
        domain::ticket::NewTicket(number, "title " + number, "description", ticket_vo::Category(category),
                                  ticket_vo::Priority(priority), creator, {"vpn", "\u00fcber"}, R"({"os":"linux"})");
    repo_->Create(kTicketsCtx, t);
    return t;
  }

  // Runs a counting query past the repository, so rows that its reads would filter out are counted
  // too.
  long long Count(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(kTicketsCtx);
    long long n = 0;
    *conn << sql, soci::into(n);
    return n;
  }

  // Built with the fixture, before SetUp and the test body, so everything a test creates sees this
  // time. Tests move it with Advance.
  testing::ManualClock clock_{shared::utils::ParseRFC3339("2026-05-01T08:00:00.123456789Z")};
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<TicketRepository> repo_;
};

// Compares the stored ticket with the object in memory after one create and one update, including
// the optional fields that must stay empty.
TEST_F(TicketRepositoryTest, RoundTripsEveryField) {
  Ticket t = Open(7, "TK1");
  ASSERT_NE(t.ID(), 0u);
  clock_.Advance(1h);
  // The version has to be taken before the changes, because Assign and ChangeStatus move
  // t.Version(). Update needs the version that was read, to compare it with the one in the
  // database.
  const int read = t.Version();
  t.Assign(3);
  t.ChangeStatus(ticket_vo::TicketStatus::Resolved());
  repo_->Update(kTicketsCtx, t, read);

  const auto got = repo_->GetByID(kTicketsCtx, t.ID());
  ASSERT_TRUE(got);
  const auto& f = got->Fields();
  const auto& want = t.Fields();
  EXPECT_EQ(f.Number, "TK1");
  EXPECT_EQ(f.Title, want.Title);
  EXPECT_EQ(f.Category.String(), "technical");
  EXPECT_EQ(f.Priority.String(), "medium");
  EXPECT_EQ(f.Status.String(), "resolved");
  EXPECT_EQ(f.CreatorID, 7u);
  EXPECT_EQ(f.AssigneeID, 3u);
  EXPECT_EQ(f.Tags, (std::vector<std::string>{"vpn", "\u00fcber"}));
  EXPECT_EQ(f.Metadata, R"({"os":"linux"})");
  EXPECT_EQ(f.SLADueTime, want.SLADueTime);
  EXPECT_EQ(f.ResolvedTime, want.ResolvedTime);
  // Assigning and resolving a ticket is not a response to its creator, and a resolved ticket is
  // not yet closed, so both times stay empty.
  EXPECT_EQ(f.ResponseTime, std::nullopt);
  EXPECT_EQ(f.ClosedAt, std::nullopt);
  EXPECT_EQ(f.CreatedAt, want.CreatedAt);
  EXPECT_EQ(f.UpdatedAt, want.UpdatedAt);
  // Two changes were saved by one Update, and the version counts the changes: 1 when created, 2
  // after Assign, 3 after ChangeStatus.
  EXPECT_EQ(f.Version, 3);

  Ticket unassigned = Open(7, "TK2");
  // A missing assignee reads back as no value, not as user 0.
  EXPECT_EQ(repo_->GetByID(kTicketsCtx, unassigned.ID())->AssigneeID(), std::nullopt);
  // Another creator reuses the number, so numbers are unique across the whole store and not per
  // user.
  EXPECT_EQ(testing::AnswerOf([&] { Open(8, "TK1"); }), "409 ticket number already exists");
}

// Covers two ways a write can come too late: the ticket was changed since it was read, which
// answers 409, or it was deleted, which answers 404.
TEST_F(TicketRepositoryTest, StaleAndDeletedWritesAreRefused) {
  Ticket t = Open(7, "TK1");
  // This copy is read before the first change is saved, so both objects start from the same
  // version, like two requests working side by side.
  Ticket stale = *repo_->GetByID(kTicketsCtx, t.ID());

  const int read = t.Version();
  t.ChangeStatus(ticket_vo::TicketStatus::InProgress());
  repo_->Update(kTicketsCtx, t, read);

  // Still the version from before the first update. The database has moved on by one since, so the
  // two differ and the update is refused.
  const int stale_read = stale.Version();
  stale.ChangeStatus(ticket_vo::TicketStatus::Closed());
  EXPECT_EQ(testing::Outcome([&] { repo_->Update(kTicketsCtx, stale, stale_read); }),
            "409 ticket was changed by another request, reload it and try again");
  EXPECT_EQ(repo_->GetByID(kTicketsCtx, t.ID())->Status().String(), "in_progress");

  repo_->Delete(kTicketsCtx, t.ID());
  EXPECT_FALSE(repo_->GetByID(kTicketsCtx, t.ID()));
  // The version passed is the one t holds after its own successful update, so the refusal comes
  // from the deletion and not from a version conflict.
  EXPECT_EQ(testing::Outcome([&] { repo_->Update(kTicketsCtx, t, t.Version()); }), "404 ticket not found");
  EXPECT_EQ(testing::Outcome([&] { repo_->Delete(kTicketsCtx, t.ID()); }), "404 ticket not found");
  auto comment = domain::ticket::NewComment(t.ID(), 7, "hello?", false);
  EXPECT_EQ(testing::Outcome([&] { repo_->AddComment(kTicketsCtx, comment, t); }), "404 ticket not found");
  // The refused comment must leave no row behind. Plain SQL is used because ListComments might not
  // show comments of a deleted ticket.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_comments"), 0);
}

// Three comments are written one minute apart: an internal note at 08:01, a public reply at 08:02
// and a late one at 08:03. The first response must be the 08:02 reply, and readers without access
// to internal notes must see only the last two.
TEST_F(TicketRepositoryTest, CommentsKeepTheFirstResponseAndHideInternalNotes) {
  Ticket t = Open(7, "TK1");
  clock_.Advance(1min);
  auto note = domain::ticket::NewComment(t.ID(), 3, "check the logs", true);
  // RecordComment updates the ticket in memory and AddComment then stores the comment together
  // with that ticket state, so the two calls go in this order. An internal note does not count as
  // a response, even from an administrator.
  t.RecordComment(note, true);
  repo_->AddComment(kTicketsCtx, note, t);
  ASSERT_NE(note.ID, 0u);

  clock_.Advance(1min);
  auto reply = domain::ticket::NewComment(t.ID(), 3, "fixed", false);
  t.RecordComment(reply, true);
  repo_->AddComment(kTicketsCtx, reply, t);

  // A second administrator working from an older copy of the ticket (no
  // response time yet) must not move the first response.
  clock_.Advance(1min);
  Ticket older = domain::ticket::ReconstructTicket([&] {
    auto f = t.Fields();
    f.ResponseTime.reset();
    return f;
  }());
  auto late = domain::ticket::NewComment(t.ID(), 4, "also looked", false);
  // With its response time cleared, this copy takes 08:03 as the first response. The store must
  // keep the earlier 08:02 when it saves the comment.
  older.RecordComment(late, true);
  repo_->AddComment(kTicketsCtx, late, older);

  const auto stored = repo_->GetByID(kTicketsCtx, t.ID());
  EXPECT_EQ(stored->Fields().ResponseTime, reply.CreatedAt);
  // Only the response time is protected: the late comment still moves the update time to 08:03.
  EXPECT_EQ(stored->UpdatedAt(), late.CreatedAt);
  // One step for each of the three comments, starting from version 1.
  EXPECT_EQ(stored->Version(), 4);

  auto ids = [](const std::vector<domain::ticket::Comment>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& c : list) out.push_back(c.ID);
    return out;
  };
  // The flag decides whether internal notes are included. The comments come back oldest first.
  EXPECT_EQ(ids(repo_->ListComments(kTicketsCtx, t.ID(), true)),
            (std::vector<std::uint64_t>{note.ID, reply.ID, late.ID}));
  EXPECT_EQ(ids(repo_->ListComments(kTicketsCtx, t.ID(), false)), (std::vector<std::uint64_t>{reply.ID, late.ID}));
  const auto first = repo_->ListComments(kTicketsCtx, t.ID(), true).front();
  EXPECT_EQ(first.Content, "check the logs");
  EXPECT_TRUE(first.IsInternal);
  EXPECT_EQ(first.UserID, 3u);
  EXPECT_EQ(first.CreatedAt, note.CreatedAt);
}

// Sets up five tickets: TK0 to TK2 belong to user 7, TK3 and TK4 to user 8, and those with an even
// number have high priority. TK1 is then assigned and TK4 deleted, so each filter below has
// something to leave out.
TEST_F(TicketRepositoryTest, ListFiltersPagesAndOrders) {
  std::vector<Ticket> made;
  for (int i = 0; i < 5; ++i) {
    // One second between tickets gives each its own creation time, so the order by time has no
    // ties.
    clock_.Advance(1s);
    made.push_back(Open(i < 3 ? 7 : 8, "TK" + std::to_string(i), i % 2 == 0 ? "high" : "low"));
  }
  // The reference stays valid because nothing is added to the vector after this point.
  Ticket& taken = made[1];
  const int read = taken.Version();
  taken.Assign(3);
  repo_->Update(kTicketsCtx, taken, read);
  repo_->Delete(kTicketsCtx, made[4].ID());

  // Puts the total behind the ticket numbers, so one comparison checks the page, its order and the
  // count.
  auto numbers = [&](domain::ticket::ListFilter f) {
    const auto result = repo_->List(kTicketsCtx, f);
    std::vector<std::string> out;
    for (const auto& t : result.Tickets) out.push_back(t.Number());
    out.push_back("total=" + std::to_string(result.Total));
    return out;
  };
  using V = std::vector<std::string>;
  // Without any filter the newest ticket comes first, and the deleted TK4 is missing from both the
  // page and the total.
  domain::ticket::ListFilter all;
  EXPECT_EQ(numbers(all), (V{"TK3", "TK2", "TK1", "TK0", "total=4"}));

  domain::ticket::ListFilter mine;
  mine.CreatorID = 7;
  mine.SortOrder = "ASC";
  EXPECT_EQ(numbers(mine), (V{"TK0", "TK1", "TK2", "total=3"}));

  domain::ticket::ListFilter unassigned;
  // Zero asks for tickets without an assignee, while leaving the field empty means no filter at
  // all. TK1 is the one left out.
  unassigned.AssigneeID = 0;
  EXPECT_EQ(numbers(unassigned), (V{"TK3", "TK2", "TK0", "total=3"}));
  domain::ticket::ListFilter assigned;
  assigned.AssigneeID = 3;
  // The test never set this status itself: assigning TK1 moved it to in_progress.
  assigned.Status = "in_progress";
  EXPECT_EQ(numbers(assigned), (V{"TK1", "total=1"}));

  domain::ticket::ListFilter high;
  high.Priority = "high";
  high.Category = "technical";
  // TK4 has high priority too, but it is deleted, so two tickets remain.
  EXPECT_EQ(numbers(high), (V{"TK2", "TK0", "total=2"}));

  // Of four tickets, newest first, page 1 of size 3 holds TK3, TK2 and TK1, which leaves TK0 for
  // page 2. The total still counts all matches and not just this page.
  domain::ticket::ListFilter page2;
  page2.Page = 2;
  page2.PageSize = 3;
  EXPECT_EQ(numbers(page2), (V{"TK0", "total=4"}));

  // The last change first: TK1 was assigned after every ticket was made.
  domain::ticket::ListFilter by_change;
  by_change.SortBy = "updated_at";
  by_change.PageSize = 1;
  // TK1 was changed at second 5, when the clock stood at TK4's creation. TK3, the newest other
  // ticket left, dates from second 4.
  EXPECT_EQ(numbers(by_change), (V{"TK1", "total=4"}));
}

}  // namespace
}  // namespace tavok::infrastructure::repository
