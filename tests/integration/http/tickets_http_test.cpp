// The /tickets routes through a real socket, the real route table and the
// real ticket store: owners, other users and administrators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Sends ticket requests as three signed-in accounts and compares statuses, fields and often whole
// bodies with the expected answers. SetUp makes the accounts anew for each test, so every scenario
// begins by creating its own tickets, through Open or a direct POST. As sends a request for one
// account, Data takes the payload out of the reply, and Refusal builds the expected error body.
// Within a test the requests build on one another, so their order matters.
class TicketsHTTPTest : public UserAPITest {
 protected:
  void SetUp() override {
    UserAPITest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // checked here before accounts are requested.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewAdministrator("admin@example.com");
    alice_ = NewAccount("alice@example.com", "Alice");
    bob_ = NewAccount("bob@example.com", "Bob");
  }

  // Reads the id from the database, so expected creator and assignee ids do not come from the
  // ticket routes under test.
  long long UserID(const std::string& email) { return Count("SELECT id FROM users WHERE email = '" + email + "'"); }

  // Opens a ticket; its id.
  std::string Open(const SignedIn& who, const std::string& title = "VPN down", const std::string& priority = "high") {
    // nlohmann reads a braced list as an object when every element is a pair starting with a
    // string, otherwise as an array. Hence metadata, a list of one pair, becomes an object and
    // tags an array.
    json body{{"title", title},  {"description", "nothing connects"}, {"category", "technical"}, {"priority", priority},
              {"tags", {"vpn"}}, {"metadata", {{"os", "linux"}}}};
    auto r = As(who, "POST", "/tickets", body.dump());
    // ASSERT_EQ needs a void function, so a failed creation is only recorded here and the next
    // line still runs.
    EXPECT_EQ(r.status, 201) << r.body;
    return std::to_string(Body(r)["data"]["TicketID"].get<std::uint64_t>());
  }

  json Data(const HttpResponse& r) { return Body(r)["data"]; }

  SignedIn admin_;
  SignedIn alice_;
  SignedIn bob_;
};

// One ticket goes from open through in_progress, resolved and closed to deleted. Each step starts
// from the state the previous one left.
TEST_F(TicketsHTTPTest, ATicketFromOpeningToDeletion) {
  json body{{"title", "VPN down"},  {"description", "nothing connects"}, {"category", "technical"},
            {"priority", "urgent"}, {"tags", {"vpn", "linux"}},          {"metadata", {{"os", "linux"}}}};
  auto created = As(alice_, "POST", "/tickets", body.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // ordered_json keeps the keys as they stand in the body. Plain json sorts them, which would put
  // CreatedAt first and hide the order being checked.
  const auto c = nlohmann::ordered_json::parse(created.body);
  EXPECT_EQ(c["message"], "Ticket created successfully");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"TicketID", "Number", "Status", "CreatedAt"}));
  EXPECT_EQ(c["data"]["Status"], "open");
  const std::string id = std::to_string(c["data"]["TicketID"].get<std::uint64_t>());
  const std::string path = "/tickets/" + id;

  auto fresh = Data(As(alice_, "GET", path));
  EXPECT_EQ(fresh["number"], c["data"]["Number"]);
  EXPECT_EQ(fresh["creator_id"], UserID("alice@example.com"));
  EXPECT_EQ(fresh["assignee_id"], nullptr);
  EXPECT_EQ(fresh["tags"], json({"vpn", "linux"}));
  EXPECT_EQ(fresh["metadata"], json({{"os", "linux"}}));
  EXPECT_EQ(fresh["comments"], json::array());
  // No one has answered yet, so there is no response time, while the due time is already set at
  // opening.
  EXPECT_EQ(fresh["response_time"], nullptr);
  EXPECT_NE(fresh["sla_due_time"], nullptr);

  // Administrators take the ticket; only administrators can be given one.
  const json to_alice{{"assignee_id", UserID("alice@example.com")}};
  auto wrong = As(admin_, "POST", path + "/assign", to_alice.dump());
  EXPECT_EQ(wrong.body, Refusal("validation_error", "assignee must be an administrator"));
  const json to_admin{{"assignee_id", UserID("admin@example.com")}};
  auto assigned = As(admin_, "POST", path + "/assign", to_admin.dump());
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(Body(assigned)["message"], "Ticket assigned successfully");
  // Assigning moves the ticket from open to in_progress by itself; no status request was sent.
  EXPECT_EQ(Data(assigned)["status"], "in_progress");
  EXPECT_EQ(Data(assigned)["assignee_id"], UserID("admin@example.com"));

  // An internal note, a reply, and the owner's answer.
  auto note = As(admin_, "POST", path + "/comments", R"({"content":"check the relay","is_internal":true})");
  ASSERT_EQ(note.status, 201) << note.body;
  EXPECT_EQ(Body(note)["message"], "Comment added successfully");
  EXPECT_TRUE(Data(note).contains("CommentID"));
  EXPECT_EQ(As(admin_, "POST", path + "/comments", R"({"content":"fixed, try again"})").status, 201);
  EXPECT_EQ(As(alice_, "POST", path + "/comments", R"({"content":"works, thanks"})").status, 201);

  auto seen_by_owner = Data(As(alice_, "GET", path));
  // Three comments are stored, but the owner gets two: the internal note is left out and the
  // public reply moves up to index 0. The administrator's list below has all three, oldest first.
  ASSERT_EQ(seen_by_owner["comments"].size(), 2u);
  EXPECT_EQ(seen_by_owner["comments"][0]["content"], "fixed, try again");
  EXPECT_NE(seen_by_owner["response_time"], nullptr);
  // Searches the raw body, so the note's text would be found in whatever field it appeared.
  EXPECT_EQ(As(alice_, "GET", path).body.find("check the relay"), std::string::npos);
  auto seen_by_admin = Data(As(admin_, "GET", path));
  ASSERT_EQ(seen_by_admin["comments"].size(), 3u);
  EXPECT_EQ(seen_by_admin["comments"][0]["is_internal"], true);

  // The owner closes; some moves are the administrators' alone.
  auto not_hers = As(alice_, "PATCH", path + "/status", R"({"status":"in_progress"})");
  // The ticket is already in_progress, yet the answer is about the role, not about the repeated
  // status.
  EXPECT_EQ(not_hers.body, Refusal("forbidden", "only administrators can set status in_progress"));
  auto resolved = As(alice_, "PATCH", path + "/status", R"({"status":"resolved"})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Body(resolved)["message"], "Ticket status updated successfully");
  EXPECT_EQ(Data(resolved)["OldStatus"], "in_progress");
  EXPECT_EQ(Data(resolved)["NewStatus"], "resolved");
  EXPECT_EQ(Data(resolved)["TicketID"].get<std::uint64_t>(), std::stoull(id));
  // Must succeed before going on, since the next two refusals depend on the ticket being closed.
  ASSERT_EQ(As(alice_, "PATCH", path + "/status", R"({"status":"closed"})").status, 200);
  auto late = As(alice_, "POST", path + "/comments", R"({"content":"one more thing"})");
  EXPECT_EQ(late.body, Refusal("conflict", "cannot comment on a closed ticket"));
  auto backwards = As(admin_, "PATCH", path + "/status", R"({"status":"in_progress"})");
  // Sent by the administrator, so the role rule cannot be what refuses it; the closed state is.
  EXPECT_EQ(backwards.body, Refusal("conflict", "cannot change ticket status from closed to in_progress"));
  const auto closed = Data(As(alice_, "GET", path));
  EXPECT_NE(closed["closed_at"], nullptr);
  EXPECT_NE(closed["resolved_time"], nullptr);

  auto removed = As(admin_, "DELETE", path);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(As(admin_, "GET", path).body, Refusal("not_found", "ticket not found"));
  // Deleting again is answered with 404, not with a second success.
  EXPECT_EQ(As(admin_, "DELETE", path).status, 404);
}

TEST_F(TicketsHTTPTest, OthersSeeNothingOfATicketAndOnlyAdministratorsAssignOrDelete) {
  const std::string alices = "/tickets/" + Open(alice_);
  // The priorities differ on purpose: a high filter matches only Alice's ticket, so Bob's filtered
  // list must come back empty.
  const std::string bobs = Open(bob_, "billing question", "low");

  // Bob gets the same words as for a ticket that does not exist, so the reply does not tell him
  // that Alice's is there.
  const std::string not_found = Refusal("not_found", "ticket not found");
  EXPECT_EQ(As(bob_, "GET", alices).body, not_found);
  EXPECT_EQ(As(bob_, "POST", alices + "/comments", R"({"content":"me too"})").body, not_found);
  EXPECT_EQ(As(bob_, "PATCH", alices + "/status", R"({"status":"closed"})").body, not_found);
  // Here the role is refused before the ticket is looked up: the answer is not the not_found of
  // the requests above.
  EXPECT_EQ(As(bob_, "POST", alices + "/assign", R"({"assignee_id":1})").body, R"({"error":"admin access required"})");
  EXPECT_EQ(As(bob_, "DELETE", alices).status, 403);
  EXPECT_EQ(Call("GET", alices).status, 401);

  // Bob uses his own ticket, so ownership is satisfied and only the is_internal flag can cause the
  // refusal.
  auto internal = As(bob_, "POST", "/tickets/" + bobs + "/comments", R"({"content":"psst","is_internal":true})");
  EXPECT_EQ(internal.body, Refusal("forbidden", "only administrators can add internal comments"));

  // Returns titles, in the order listed. The payload is held in a local because a temporary in the
  // range expression could be destroyed before the loop reads it.
  auto ids = [&](const SignedIn& who, const std::string& query) {
    std::vector<std::string> out;
    const json data = Data(As(who, "GET", "/tickets" + query));
    for (const auto& t : data["items"]) out.push_back(t["title"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(bob_, ""), (V{"billing question"}));
  EXPECT_EQ(ids(alice_, ""), (V{"VPN down"}));
  // Newest first: Alice's ticket was opened before Bob's.
  EXPECT_EQ(ids(admin_, ""), (V{"billing question", "VPN down"}));
  EXPECT_EQ(ids(admin_, "?priority=high"), (V{"VPN down"}));
  // Filters narrow a user's own list, never widen it.
  EXPECT_EQ(ids(bob_, "?priority=high"), V{});

  const auto item = Data(As(alice_, "GET", "/tickets"))["items"][0];
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(As(alice_, "GET", "/tickets").body);
  for (const auto& [k, v] : ordered["data"]["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"id", "number", "title", "status", "priority", "category", "creator_id", "assignee_id",
                     "sla_due_time", "is_overdue", "created_at", "updated_at"}));
  EXPECT_EQ(item["is_overdue"], false);
}

TEST_F(TicketsHTTPTest, IdsQueriesAndBodiesAreChecked) {
  const std::string bad_id = Refusal("validation_error", "Invalid ticket ID");
  // Accepted ids run from 1 to 4294967295, so 4294967296 is one too many. "+1" is refused although
  // it has a valid value.
  for (const char* id : {"0", "-1", "abc", "4294967296", "+1"}) {
    EXPECT_EQ(As(admin_, "GET", std::string("/tickets/") + id).body, bad_id) << id;
  }
  // The largest id is read, and simply not found.
  EXPECT_EQ(As(admin_, "GET", "/tickets/4294967295").body, Refusal("not_found", "ticket not found"));
  // The id is checked before the body.
  EXPECT_EQ(As(admin_, "PATCH", "/tickets/abc/status", "not json").body, bad_id);

  // These must be the only tickets when the pages are read, because each case expects a total of
  // 3.
  for (int i = 0; i < 3; ++i) Open(alice_, "t" + std::to_string(i));
  struct Page {
    const char* query;
    int page;
    int page_size;
    std::size_t items;
  };
  // Unusable paging values fall back to page 1 and size 20; a size of 101 also becomes 20 and is
  // not cut to a maximum. Page 2 of size 2 skips two of the three tickets and holds one.
  const Page pages[] = {
      {"?page=0&page_size=0", 1, 20, 3}, {"?page_size=101", 1, 20, 3}, {"?page=x&page_size=y", 1, 20, 3},
      {"?page=2&page_size=2", 2, 2, 1},  {"?assignee_id=0", 1, 20, 3},
  };
  for (const Page& p : pages) {
    const auto data = Data(As(alice_, "GET", std::string("/tickets") + p.query));
    EXPECT_EQ(data["page"], p.page) << p.query;
    EXPECT_EQ(data["page_size"], p.page_size) << p.query;
    EXPECT_EQ(data["items"].size(), p.items) << p.query;
    // The total counts all matches, not the page: the second page of two has one item and still
    // reports 3.
    EXPECT_EQ(data["total"], 3) << p.query;
  }
  // Unlike bad paging values, a malformed assignee is refused instead of being replaced by a
  // default.
  EXPECT_EQ(As(alice_, "GET", "/tickets?assignee_id=abc").body, Refusal("validation_error", "Invalid assignee_id"));
  EXPECT_EQ(As(alice_, "GET", "/tickets?assignee_id=-1").body, Refusal("validation_error", "Invalid assignee_id"));
  EXPECT_EQ(As(alice_, "GET", "/tickets?status=pending").body,
            Refusal("validation_error", "invalid status filter: pending"));

  const std::string invalid_body = Refusal("validation_error", "Invalid request body");
  auto create = [&](json body) { return As(alice_, "POST", "/tickets", body.dump()).body; };
  const json good{{"title", "t"}, {"description", "d"}, {"category", "technical"}, {"priority", "low"}};
  json long_title = good;
  // One character over the longest accepted title, which is 200.
  long_title["title"] = std::string(201, 'x');
  EXPECT_EQ(create(long_title), invalid_body);
  json wide_title = good;  // 200 characters of two bytes each still fit
  std::string wide;
  // The title comes to 400 bytes, so its acceptance shows that the limit counts characters.
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  wide_title["title"] = wide;
  EXPECT_EQ(As(alice_, "POST", "/tickets", wide_title.dump()).status, 201);
  json no_priority = good;
  no_priority.erase("priority");
  EXPECT_EQ(create(no_priority), invalid_body);
  json text_metadata = good;
  text_metadata["metadata"] = "os=linux";
  EXPECT_EQ(create(text_metadata), invalid_body);
  EXPECT_EQ(As(alice_, "POST", "/tickets", "title=t").body, invalid_body);
  json odd_category = good;
  odd_category["category"] = "hardware";
  // An unknown category is named in the refusal, whereas an unknown status in a PATCH body, below,
  // gets only the general words.
  EXPECT_EQ(create(odd_category), Refusal("validation_error", "invalid category: hardware"));

  const std::string one = "/tickets/" + Open(alice_);
  EXPECT_EQ(As(alice_, "PATCH", one + "/status", R"({"status":"pending"})").body, invalid_body);
  EXPECT_EQ(As(alice_, "POST", one + "/comments", R"({"content":""})").body, invalid_body);
  // Zero is refused as an assignee in a body, though the list query above accepts assignee_id=0.
  EXPECT_EQ(As(admin_, "POST", one + "/assign", R"({"assignee_id":0})").body, invalid_body);
}

}  // namespace
}  // namespace tavok::testing
