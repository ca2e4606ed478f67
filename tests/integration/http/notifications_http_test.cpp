/*
 * Exercises the announcement, notification and template routes over HTTP with three signed-in
 * accounts, checking status codes, exact bodies and what later requests see. Each test acts
 * through As() for a signed-in caller or Call() for an anonymous one, and reads answers through
 * Body() or compares them with Refusal(). An announcement starts as a draft, and publishing it
 * with the send flag gives each account its own notification, which that account then reads,
 * archives or deletes. The steps within a test build on each other, so their order matters. The
 * template tests also write to the database directly to reach a state the routes refuse to create.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/envelope.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// The notification routes as clients meet them: an administrator (the
// first account) and two ordinary users.
class NotificationsHTTPTest : public UserAPITest {
 protected:
  // The order of the three sign-ups decides the roles. With Ann registered first, she would be the
  // administrator, and the 403 cases and the draft visibility checks would fail.
  void SetUp() override {
    UserAPITest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so control
    // still arrives here. Stopping now avoids signing up accounts against a fixture that is not
    // ready.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = NewAccount("admin@example.com", "Ad Min");
    ann_ = NewAccount("ann@example.com", "Ann Other");
    bob_ = NewAccount("bob@example.com", "Bob Other");
  }

  // Creates an announcement as the administrator and answers its id.
  std::uint64_t Create(const json& body) {
    // The ASSERT macros need a void function, so a refused create is recorded with EXPECT and the
    // id is read regardless. The printed body tells why the create was refused.
    auto r = As(admin_, "POST", "/announcements", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["id"];
  }
  // The defaults form a request that passes validation: the type is one of the three allowed
  // values and the priority is at least 1. Nothing is published yet, so no user sees the result
  // until Publish() runs.
  std::uint64_t CreateDraft(const std::string& title = "Maintenance", const std::string& content = "Down at **9**") {
    return Create({{"title", title}, {"content", content}, {"type", "maintenance"}, {"priority", 2}});
  }
  // Returns the whole response instead of checking it, because callers expect different outcomes:
  // 200 for a draft and 409 for an announcement that is already published. Tests that look for
  // notifications afterwards must pass true for send.
  HttpResponse Publish(std::uint64_t id, bool send) {
    return As(admin_, "PATCH", "/announcements/" + std::to_string(id) + "/status",
              json{{"status", "published"}, {"send_notification", send}}.dump());
  }
  // The query is appended as given, so it must bring its own question mark, as in "?limit=2". The
  // result is the data object, with the rows under items and the overall count under total.
  json Notifications(const SignedIn& who, const std::string& query = "") {
    auto r = As(who, "GET", "/notifications" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }

  SignedIn admin_, ann_, bob_;
};

// Ann's refusals also show the order of the checks. This test creates no announcement and sends
// "{}" as the body, yet she gets 403 rather than 404 or 400, so the role is checked before the id
// and the body.
TEST_F(NotificationsHTTPTest, WhoMayCallWhat) {
  struct Case {
    const char* method;
    const char* target;
    const SignedIn* who;
    int status;
    std::string body;  // exact, when given
  };
  // Stands for the anonymous caller. The loop recognises it by its address, not its contents, so
  // the cases have to point at this very object.
  const SignedIn nobody;
  const std::vector<Case> cases = {
      {"GET", "/public/announcements", &nobody, 200, ""},
      {"GET", "/announcements", &nobody, 401, ""},
      {"GET", "/notifications", &nobody, 401, ""},
      {"POST", "/announcements", &ann_, 403, R"({"error":"admin access required"})"},
      {"PUT", "/announcements/1", &ann_, 403, R"({"error":"admin access required"})"},
      {"DELETE", "/announcements/1", &ann_, 403, R"({"error":"admin access required"})"},
      {"PATCH", "/announcements/1/status", &ann_, 403, R"({"error":"admin access required"})"},
      {"GET", "/notification-templates", &ann_, 403, R"({"error":"admin access required"})"},
      {"POST", "/notification-templates/render", &ann_, 403, R"({"error":"admin access required"})"},
      {"GET", "/announcements", &ann_, 200, ""},
      {"GET", "/notification-templates", &admin_, 200, R"({"success":true,"data":[]})"},
  };
  for (const Case& c : cases) {
    // Call() is used for the anonymous cases so that no account's credentials go along. The other
    // cases send "{}" even with GET.
    const auto r = c.who == &nobody ? Call(c.method, c.target) : As(*c.who, c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

// Walks one announcement through its states: draft, edited draft, refused changes, published, then
// retired. Each block relies on the state the one before left behind.
TEST_F(NotificationsHTTPTest, AnnouncementLifecycle) {
  // The schedule lies in the past and carries a +02:00 offset, which shows that such a time is
  // accepted and that the answer is given in UTC.
  auto created = As(admin_, "POST", "/announcements",
                    R"({"title":"Upgrade","content":"# Plan\n\nDown at *9*","type":"event","priority":3,)"
                    R"("scheduled_at":"2020-01-01T10:00:00+02:00","expires_at":"2099-01-01T00:00:00Z"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const json a = Body(created);
  EXPECT_EQ(a["message"], "Announcement created successfully");
  const std::uint64_t id = a["data"]["id"];
  const std::vector<std::string> keys = {"id",         "title",      "content",    "content_html",
                                         "type",       "status",     "priority",   "scheduled_at",
                                         "expires_at", "view_count", "created_at", "updated_at"};
  std::vector<std::string> got;
  // The plain json type sorts its keys, which would hide their order. Parsing the raw body as
  // ordered_json keeps the order sent, so the comparison with keys fails on a missing, extra or
  // moved field.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(created.body);
  for (const auto& [k, v] : ordered["data"].items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(a["data"]["status"], "draft");
  // 10:00 at two hours ahead of UTC is 08:00Z.
  EXPECT_EQ(a["data"]["scheduled_at"], "2020-01-01T08:00:00Z");
  // The Markdown is rendered on the server: the heading gets an id made from its text in lower
  // case, and single asterisks become em.
  EXPECT_EQ(a["data"]["content_html"], "<h1 id=\"plan\">Plan</h1>\n<p>Down at <em>9</em></p>\n");

  // Users see nothing of a draft.
  EXPECT_EQ(As(ann_, "GET", "/announcements/" + std::to_string(id)).status, 404);
  // The total counts what the caller may see, not what is stored: the same draft gives 0 for Ann
  // and 1 for the administrator.
  EXPECT_EQ(Body(As(ann_, "GET", "/announcements"))["data"]["total"], 0);
  EXPECT_EQ(Body(As(admin_, "GET", "/announcements"))["data"]["total"], 1);

  // An update names just the fields to change. Priority goes from 3 to 5, the title is not sent
  // and stays "Upgrade", and an explicit null for expires_at is accepted.
  auto updated = As(admin_, "PUT", "/announcements/" + std::to_string(id), R"({"priority":5,"expires_at":null})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Body(updated)["data"]["priority"], 5);
  EXPECT_EQ(Body(updated)["data"]["title"], "Upgrade");

  // Both refusals must leave the announcement a draft, otherwise the publish that follows would
  // answer 409 instead of 200.
  for (const std::string status : {"draft", "archived"}) {
    auto r = As(admin_, "PATCH", "/announcements/" + std::to_string(id) + "/status", json{{"status", status}}.dump());
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, Refusal("Status change to " + status + " not yet implemented"));
  }

  auto published = Publish(id, false);
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(Body(published)["message"], "Announcement published successfully");
  EXPECT_EQ(Body(published)["data"]["status"], "published");
  // Publishing works from the draft state, so repeating it is a conflict, and the message names
  // the state that stood in the way.
  const auto again = Publish(id, false);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Refusal("conflict", "cannot publish announcement with status published"));

  // Now everybody reads it, and each read counts.
  EXPECT_EQ(Body(As(ann_, "GET", "/announcements/" + std::to_string(id)))["data"]["view_count"], 1);
  // The counter belongs to the announcement and not to the reader, so Bob's first read answers 2.
  // Ann's earlier 404 on the draft added nothing, since her first successful read gave 1.
  EXPECT_EQ(Body(As(bob_, "GET", "/announcements/" + std::to_string(id)))["data"]["view_count"], 2);
  // The request says page_size, but the answer reports it as limit. The type filter matches
  // because the announcement was created as an event.
  auto open = Call("GET", "/public/announcements?page=1&page_size=5&type=event");
  EXPECT_EQ(Body(open)["data"]["total"], 1);
  EXPECT_EQ(Body(open)["data"]["limit"], 5);

  // Deleting retires it: gone for users, kept for administrators.
  auto deleted = As(admin_, "DELETE", "/announcements/" + std::to_string(id));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // Deleting a published announcement keeps the row and changes its status, unlike deleting a
  // draft, which the next test covers.
  EXPECT_EQ(Body(As(admin_, "GET", "/announcements/" + std::to_string(id)))["data"]["status"], "expired");
  EXPECT_EQ(As(ann_, "GET", "/announcements/" + std::to_string(id)).status, 404);
  EXPECT_EQ(Body(Call("GET", "/public/announcements"))["data"]["total"], 0);
}

// A draft is removed outright. Even the administrator gets not_found afterwards, and a second
// delete answers 404 rather than repeating the 204.
TEST_F(NotificationsHTTPTest, ADraftCanBeDeleted) {
  const std::uint64_t id = CreateDraft();
  EXPECT_EQ(As(admin_, "DELETE", "/announcements/" + std::to_string(id)).status, 204);
  EXPECT_EQ(As(admin_, "GET", "/announcements/" + std::to_string(id)).body,
            Refusal("not_found", "announcement not found"));
  EXPECT_EQ(As(admin_, "DELETE", "/announcements/" + std::to_string(id)).status, 404);
}

TEST_F(NotificationsHTTPTest, CreateRefusals) {
  struct Case {
    json body;
    int status;
    std::string answer;
  };
  // Refusals come from two stages with different wording. "Validation failed" with a detail comes
  // from the check of the request, while "failed to create announcement:" comes from the later
  // check of the entity. The 230-letter title passes the first stage and stops at the second.
  const std::vector<Case> cases = {
      {{{"title", "t"}, {"content", "c"}, {"type", "event"}},
       400,
       Refusal("validation_error", "Validation failed", "priority must be at least 1")},
      {{{"title", std::string(230, 'x')}, {"content", "c"}, {"type", "event"}, {"priority", 1}},
       400,
       Refusal("validation_error", "failed to create announcement: title exceeds maximum length of 200 characters")},
      {{{"title", "t"}, {"content", "c"}, {"type", "news"}, {"priority", 1}},
       400,
       Refusal("validation_error", "Validation failed", "type must be one of [system maintenance event]")},
      {{{"title", "t"}, {"content", "c"}, {"type", "event"}, {"priority", 1}, {"expires_at", "tomorrow"}}, 400, ""},
      {{{"content", "c"}, {"type", "event"}, {"priority", 1}}, 400, ""},
  };
  for (const Case& c : cases) {
    auto r = As(admin_, "POST", "/announcements", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    // An empty answer means that the status alone is compared, as for the unreadable date and the
    // missing title.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body.dump();
    }
  }
  // A title of 100 three-byte characters passes the character count of the
  // request and fails the byte limit of the entity.
  std::string wide;
  // 100 characters of three bytes make 300 bytes, over the limit of 200 although the character
  // count is well under it.
  for (int i = 0; i < 100; ++i) wide += "\xE5\x85\xAC";
  auto r = As(admin_, "POST", "/announcements",
              json{{"title", wide}, {"content", "c"}, {"type", "event"}, {"priority", 1}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"]["message"],
            "failed to create announcement: title exceeds maximum length of 200 characters");
}

TEST_F(NotificationsHTTPTest, PublishingCopiesTheWholeAnnouncementToEveryActiveUser) {
  // Longer than an ordinary notification may be.
  const std::string content = "Long **notice** " + std::string(7000, 'x');
  const std::uint64_t id = CreateDraft("Big news", content);
  ASSERT_EQ(Publish(id, true).status, 200);

  // The administrator who published is a recipient too, and each account gets exactly one copy.
  for (const SignedIn* who : {&admin_, &ann_, &bob_}) {
    const json list = Notifications(*who);
    // Has to stop the test on a wrong count, because reading items[0] from an empty const array is
    // undefined. The dump is cut to 200 characters since the content alone has 7016.
    ASSERT_EQ(list["total"], 1) << list.dump().substr(0, 200);
    const json n = list["items"][0];
    EXPECT_EQ(n["type"], "announcement");
    EXPECT_EQ(n["title"], "Big news");
    EXPECT_EQ(n["content"], content);
    EXPECT_EQ(n["related_id"], id);
    EXPECT_EQ(n["read_status"], "unread");
    // rfind with position 0 can match at the start alone, so this is a prefix test that leaves out
    // the long tail.
    EXPECT_EQ(n["content_html"].get<std::string>().rfind("<p>Long <strong>notice</strong>", 0), 0u);
  }
}

// Three published announcements give each account three notifications. Ann's count then shrinks
// step by step while Bob's must stay at 3.
TEST_F(NotificationsHTTPTest, UsersManageTheirOwnNotifications) {
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t id = CreateDraft("N" + std::to_string(i));
    ASSERT_EQ(Publish(id, true).status, 200);
  }
  const json list = Notifications(ann_, "?limit=2");
  // The total is the number of matching notifications, not the size of the page: 3 in all, 2
  // returned.
  EXPECT_EQ(list["total"], 3);
  EXPECT_EQ(list["items"].size(), 2u);
  // The list runs from newest to oldest, so N2 comes first and offset 2 reaches the last of the
  // three, N0. Both ids are taken before anything changes, because archiving and deleting shift
  // the offsets.
  EXPECT_EQ(list["items"][0]["title"], "N2");
  const std::string newest = std::to_string(list["items"][0]["id"].get<std::uint64_t>());
  const std::string oldest = std::to_string(Notifications(ann_, "?offset=2")["items"][0]["id"].get<std::uint64_t>());
  EXPECT_EQ(Body(As(ann_, "GET", "/notifications/unread-count"))["data"], json({{"count", 3}}));

  // Another user's notification is not theirs to touch.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "/notifications/" + newest + "/status", R"({"status":"read"})"},
           {"PATCH", "/notifications/" + newest + "/status", R"({"status":"archived"})"},
           {"DELETE", "/notifications/" + newest, ""}}) {
    // The id exists but belongs to Ann, so Bob is told forbidden rather than not_found. None of
    // the three attempts may change the row, as the counts below still start from 3.
    auto r = As(bob_, method, target, body);
    EXPECT_EQ(r.body, Refusal("forbidden", "you don't have permission to access this notification")) << target;
  }

  auto read = As(ann_, "PATCH", "/notifications/" + newest + "/status", R"({"status":"read"})");
  EXPECT_EQ(read.body, R"({"success":true,"message":"Notification marked as read"})");
  EXPECT_EQ(Notifications(ann_, "?status=unread")["total"], 2);

  auto archived = As(ann_, "PATCH", "/notifications/" + oldest + "/status", R"({"status":"archived"})");
  EXPECT_EQ(Body(archived)["message"], "Notification archived successfully");
  // Archiving takes a notification out of the owner's list, 3 down to 2, and the delete that
  // follows no longer finds it.
  EXPECT_EQ(Notifications(ann_)["total"], 2);
  EXPECT_EQ(As(ann_, "DELETE", "/notifications/" + oldest).body, Refusal("not_found", "notification not found"));

  auto all = As(ann_, "PATCH", "/notifications/status", R"({"status":"read"})");
  EXPECT_EQ(all.body, R"({"success":true,"message":"All notifications marked as read"})");
  // N2 was already read and N0 archived, so N1 is the one left for the bulk change. Bob's count of
  // 3 proves that it stays within the caller's own notifications.
  EXPECT_EQ(Body(As(ann_, "GET", "/notifications/unread-count"))["data"]["count"], 0);
  EXPECT_EQ(Body(As(bob_, "GET", "/notifications/unread-count"))["data"]["count"], 3);
  // The bulk route marks as read and does not go back: asking it for unread is a bad request.
  EXPECT_EQ(As(ann_, "PATCH", "/notifications/status", R"({"status":"unread"})").status, 400);

  auto deleted = As(ann_, "DELETE", "/notifications/" + newest);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // With N0 archived and N2 deleted, N1 remains.
  EXPECT_EQ(Notifications(ann_)["total"], 1);
}

TEST_F(NotificationsHTTPTest, QueryAndPathRefusals) {
  struct Case {
    const char* target;
    int status;
    std::string answer;  // exact body, or the expected limit/offset as "limit offset"
  };
  // A limit above the maximum is lowered to 100, whereas 0, a negative offset and text are
  // refused. Page 3 of size 10 becomes offset (3 - 1) * 10 = 20. Ids must fit 32 bits: 4294967296
  // is a format error, while 4294967295 is a valid id that is looked up and not found.
  const std::vector<Case> cases = {
      {"/notifications?limit=500", 200, "100 0"},
      {"/notifications?limit=0", 400, Refusal("validation_error", "Invalid limit parameter")},
      {"/notifications?offset=-1", 400, Refusal("validation_error", "Invalid offset parameter")},
      {"/notifications?limit=abc", 400, Refusal("validation_error", "Invalid limit parameter")},
      {"/notifications?status=archived", 400,
       Refusal("validation_error", "Validation failed", "status must be one of [read unread]")},
      {"/public/announcements?page=3&page_size=10", 200, "10 20"},
      {"/public/announcements?page=0", 400, Refusal("validation_error", "Invalid page parameter")},
      {"/public/announcements?page_size=x", 400, Refusal("validation_error", "Invalid page_size parameter")},
      {"/public/announcements?status=old", 400,
       Refusal("validation_error", "Validation failed", "status must be one of [draft published archived]")},
      {"/notifications/abc/status", 400, Refusal("validation_error", "Invalid notification ID format")},
      {"/notifications/0/status", 400, Refusal("validation_error", "Notification ID cannot be zero")},
      {"/notifications/4294967296/status", 400, Refusal("validation_error", "Invalid notification ID format")},
      {"/announcements/-1", 400, Refusal("validation_error", "Invalid announcement ID format")},
      {"/announcements/4294967295", 404, Refusal("not_found", "announcement not found")},
  };
  for (const Case& c : cases) {
    const std::string target = c.target;
    // The status routes take PATCH with a body and the others GET. A query such as
    // "?status=archived" does not end in "/status", so it stays a GET.
    const bool status_route = target.ends_with("/status");
    auto r = As(admin_, status_route ? "PATCH" : "GET", target, status_route ? R"({"status":"read"})" : "");
    EXPECT_EQ(r.status, c.status) << target << ": " << r.body;
    if (c.status == 200) {
      const json data = Body(r)["data"];
      // Joins the two numbers into the form the table uses, so limit 100 and offset 0 become "100
      // 0".
      EXPECT_EQ(std::to_string(data["limit"].get<int>()) + " " + std::to_string(data["offset"].get<int>()), c.answer)
          << target;
    } else {
      EXPECT_EQ(r.body, c.answer) << target;
    }
  }
}

TEST_F(NotificationsHTTPTest, Templates) {
  auto created = As(admin_, "POST", "/notification-templates",
                    R"({"template_type":"welcome","name":"Welcome","title":"Hi {{.name}}",)"
                    R"("content":"Plan **{{.plan}}** ends in {{.days}} days","enabled":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Body(created)["message"], "Template created successfully");
  // Variables left out of the request come back as an empty array, not as null.
  EXPECT_EQ(Body(created)["data"]["variables"], json::array());

  auto twin = As(admin_, "POST", "/notification-templates",
                 R"({"template_type":"welcome","name":"Again","title":"t","content":"c"})");
  // The template type is the unique key: the second request has another name and text and still
  // conflicts.
  EXPECT_EQ(twin.status, 409) << twin.body;
  EXPECT_EQ(Body(twin)["error"]["message"], "template already exists");

  // Created enabled whatever the request said, so it renders.
  auto rendered = As(admin_, "POST", "/notification-templates/render",
                     R"({"template_type":"welcome","variables":{"name":"Ada","plan":"Pro","days":3}})");
  ASSERT_EQ(rendered.status, 200) << rendered.body;
  // Placeholders are filled first and the Markdown is rendered afterwards, so the value "Pro" ends
  // up inside the strong element. The number 3 is printed as plain digits.
  EXPECT_EQ(Body(rendered)["data"], json({{"title", "Hi Ada"},
                                          {"content", "Plan **Pro** ends in 3 days"},
                                          {"content_html", "<p>Plan <strong>Pro</strong> ends in 3 days</p>\n"}}));
  EXPECT_EQ(Body(rendered)["message"], "Template rendered successfully");

  // This type is valid but has no stored template yet, which gives not_found. An unknown type such
  // as "farewell" is a validation error instead.
  EXPECT_EQ(As(admin_, "POST", "/notification-templates/render", R"({"template_type":"system_maintenance"})").body,
            Refusal("not_found", "template", "system_maintenance"));
  EXPECT_EQ(
      As(admin_, "POST", "/notification-templates/render", R"({"template_type":"welcome","variables":[1]})").status,
      400);
  EXPECT_EQ(As(admin_, "POST", "/notification-templates",
               R"({"template_type":"farewell","name":"n","title":"t","content":"c"})")
                .body,
            Refusal("validation_error", "failed to create template: invalid template type: farewell"));

  // A text that does not parse is refused at creation ...
  EXPECT_EQ(As(admin_, "POST", "/notification-templates",
               R"({"template_type":"system_maintenance","name":"n","title":"Hi {{.name","content":"c"})")
                .body,
            Refusal("validation_error",
                    "failed to create template: invalid title template syntax: template: title:1: unclosed action"));
  // The action is closed here but the if block has no end, so the parser runs out of text and
  // reports an unexpected EOF rather than an unclosed action.
  EXPECT_EQ(As(admin_, "POST", "/notification-templates",
               R"({"template_type":"system_maintenance","name":"n","title":"t","content":"{{if .x}}"})")
                .body,
            Refusal("validation_error",
                    "failed to create template: invalid content template syntax: template: content:1: unexpected EOF"));
  // ... and one stored before is the client's fault when rendered, told as
  // the parser tells it.
  {
    // Creation would refuse this title, so the row is inserted directly. The block limits the
    // connection's lifetime to the insert, before the render request is made.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << "INSERT INTO notification_templates (template_type, name, title, content, enabled, created_at, "
             "updated_at) VALUES ('system_maintenance', 'Old', 'Hi {{.name', 'c', TRUE, NOW(6), NOW(6))";
  }
  EXPECT_EQ(As(admin_, "POST", "/notification-templates/render", R"({"template_type":"system_maintenance"})").body,
            Refusal("validation_error", "failed to parse title template: template: title:1: unclosed action"));
  {
    // Leaves the welcome template as the only one stored for the listing below, since the other
    // creations were refused.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << "DELETE FROM notification_templates WHERE name = 'Old'";
  }

  auto list = As(admin_, "GET", "/notification-templates?enabled=false");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Body(list)["data"].size(), 1u);
  EXPECT_EQ(Body(list)["data"][0]["template_type"], "welcome");
}

}  // namespace
}  // namespace tavok::testing
