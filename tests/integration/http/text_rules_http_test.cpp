// Two rules for the texts a client writes, through a real socket over the
// real route table. Names and titles show every character they hold; free
// texts (descriptions, remarks, contents) may run over lines but hold no
// other controls and nothing that reorders what follows. Each field meets
// each kind of character; what passes is stored as sent, what is refused
// is answered naming the field (or in the fixed words of its route family)
// and stored nowhere. Rows stored before the rules stay readable and
// editable: an update that sends a stored text back is not refused.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/name_text_cases.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// The fixture drives the API with requests as the administrator, a user or no one, then looks past
// the API into the database to see which bytes were kept. Its helpers create the plans, nodes,
// agents and rules a request needs, count rows by exact text, and can write a text straight into a
// row. The tests walk tables of routes, send each route its texts, and check the status, the words
// of a refusal and the row counts. Names and ports come from two counters, so that a count of one
// or zero speaks of a single request. Rows must exist before a table of routes is built, since
// their ids go into its paths and bodies.
class TextRulesHTTPTest : public SubscriptionAPITest {
 protected:
  static std::string Lower(std::string text) {
    // The cast to unsigned char comes first because tolower is undefined for negative values, and
    // the bytes of UTF-8 above 0x7F are negative where char is signed. The answers lowered here
    // may quote such bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // The tag characters that spell "gbeng" and close a flag.
  static inline const std::string kTagG = "\xF3\xA0\x81\xA7";
  static inline const std::string kCancelTag = "\xF3\xA0\x81\xBF";
  static inline const std::string kBlackFlag = "\xF0\x9F\x8F\xB4";
  // Built from the strings declared above it, so it must stay below them: these static members are
  // initialized in the order they are declared. The bytes spell the black flag, the tags g, b, e,
  // n, g, and the closing tag.
  static inline const std::string kEngland =
      kBlackFlag + kTagG + "\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE" + kTagG + kCancelTag;
  static inline const std::string kLRM = "\xE2\x80\x8E";

  // Picks which verdict of a Sample applies to a field: name_ok for Name, free_ok for Free.
  enum class Rule { Name, Free };

  // One text and the verdict of both rules on it. In the rows below the name rule is the stricter
  // one: a text that passes as a name passes as free text too, while the reverse does not hold, as
  // with a tab.
  struct Sample {
    const char* what;
    std::string text;
    bool name_ok;
    bool free_ok;
  };

  // Each kind of character the rules tell apart.
  static const std::vector<Sample>& Samples() {
    // Built at the first call, when the static strings it uses are already set. Many rows put a z
    // after the escaped bytes for a reason: a \x escape takes in as many hex digits as follow, so
    // a letter from a to f there would become part of the escape. The two rows of misplaced tags
    // differ in what is missing: one has a closing tag but no flag before it, the other has the
    // flag but is never closed.
    static const std::vector<Sample> samples = {
        {"C0 control", "a\x01z", false, false},
        {"escape sequence", "a\x1B[2Jz", false, false},
        {"DEL", "a\x7Fz", false, false},
        {"C1 control (next line)", "a\xC2\x85z", false, false},
        {"line separator", "a\xE2\x80\xA8z", false, false},
        {"paragraph separator", "a\xE2\x80\xA9z", false, false},
        {"left-to-right embedding", "a\xE2\x80\xAAz", false, false},
        {"right-to-left override", "a\xE2\x80\xAEz", false, false},
        {"pop directional formatting", "a\xE2\x80\xACz", false, false},
        {"left-to-right isolate", "a\xE2\x81\xA6z", false, false},
        {"first strong isolate", "a\xE2\x81\xA8z", false, false},
        {"pop directional isolate", "a\xE2\x81\xA9z", false, false},
        {"tab", "a\tz", false, true},
        {"line feed", "a\nz", false, true},
        {"carriage return", "a\r\nz", false, true},
        {"left-to-right mark", "a" + kLRM + "z", false, true},
        {"right-to-left mark", "a\xE2\x80\x8Fz", false, true},
        {"Arabic letter mark", "a\xD8\x9Cz", false, true},
        {"zero-width space", "a\xE2\x80\x8Bz", false, true},
        {"byte order mark", "a\xEF\xBB\xBFz", false, true},
        {"soft hyphen", "a\xC2\xADz", false, true},
        {"interlinear annotation anchor", "a\xEF\xBF\xB9z", false, true},
        {"interlinear annotation separator", "a\xEF\xBF\xBAz", false, true},
        {"interlinear annotation terminator", "a\xEF\xBF\xBBz", false, true},
        {"noncharacter U+FFFE", "a\xEF\xBF\xBEz", false, true},
        {"noncharacter U+FDD0", "a\xEF\xB7\x90z", false, true},
        {"language tag", "a\xF3\xA0\x80\x81z", false, true},
        {"tags after a letter", "a" + kTagG + kCancelTag, false, true},
        {"tags after a flag, never closed", kBlackFlag + kTagG + kTagG, false, true},
        {"letters", "J\xC3\xB6rg \xC3\x9Cnal", true, true},
        {"emoji with zero-width joiners",
         "Fam \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true, true},
        {"zero-width non-joiner", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85", true, true},
        {"emoji tag sequence (flag of England)", "team " + kEngland, true, true},
    };
    return samples;
  }

  // Counts up before it returns, so the first value in a test is 1. Bodies call it as well as the
  // loops, so the numbers seen in one series of texts may skip.
  std::string Next() { return std::to_string(++seq_); }

  // Rows of the table whose column holds the text, byte for byte (the
  // columns' own collation would take many characters as equal).
  long long Rows(const std::string& table, const std::string& column, const std::string& text) {
    // Table and column are joined into the statement because a placeholder can stand only for a
    // value; callers pass fixed names. The text itself is bound, so quotes and control characters
    // reach the comparison unchanged. Nothing here filters on deleted_at, so rows marked as
    // deleted are counted too, and the template fields of the first test depend on that.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    long long n = 0;
    *conn << "SELECT COUNT(*) FROM " + table + " WHERE CAST(" + column + " AS BINARY) = CAST(:t AS BINARY)",
        soci::use(text, "t"), soci::into(n);
    return n;
  }

  // Nodes whose tags hold the text.
  long long NodesTagged(const std::string& text) {
    // The rowset below fetches through this connection while the loop runs, so the connection is
    // declared first and is released after it.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    // Tags are a JSON list, so a byte comparison of the whole column could not find one tag in it,
    // and a control character stands there in escaped form. The list is read as text and parsed
    // instead.
    soci::rowset<std::string> tags = (conn->prepare << "SELECT CAST(tags AS CHAR) FROM nodes WHERE tags IS NOT NULL");
    long long n = 0;
    for (const std::string& list : tags) {
      // Compares the decoded tag with the text. For the list ["fast", "t7 x"] and the text "t7 x"
      // the second tag adds one. The count is of tags, so a list holding the text twice would add
      // two.
      for (const auto& tag : json::parse(list)) n += tag == text ? 1 : 0;
    }
    return n;
  }

  std::string Text(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    // Takes the first column of the first row. When no row matches, the string stays empty.
    std::string out;
    *conn << sql, soci::into(out);
    return out;
  }

  // Writes a text straight into a row, as one stored before the rules.
  void Store(const std::string& table, const std::string& column, const std::string& key_column, const std::string& key,
             const std::string& text) {
    // Goes around the routes and their checks, which is the only way here to get a refused text
    // into a row. The row must exist already, since this is an update; a key that matches nothing
    // changes nothing and reports nothing.
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << "UPDATE " + table + " SET " + column + " = :t WHERE " + key_column + " = :k", soci::use(text, "t"),
        soci::use(key, "k");
  }

  // Checks a create answer and returns the new id as text, ready for a path or a statement. The
  // key differs by route: id by default, but sid for resource groups, NodeID or NodeSID for nodes
  // and TicketID for tickets. A wrong status is recorded without ending the test, because the
  // fatal assertions of GoogleTest work only in functions that return void.
  std::string Created(const HttpResponse& r, const char* what, const char* key = "id") {
    EXPECT_EQ(r.status, 201) << what << ": " << r.body;
    const json id = Body(r)["data"][key];
    // An id sent as a number is written out as its digits, so 42 becomes the string 42; a string
    // is taken without its JSON quotes, which dump would add.
    return id.is_string() ? id.get<std::string>() : id.dump();
  }

  // A node of the administrator's; its public id.
  std::string AdminNode(const std::string& name) {
    // The answer to this create gives NodeID, the value of the id column, while the node routes
    // and Store are given the sid. That is why the sid is looked up in the table afterwards.
    const auto r = As(admin_, "POST", "/nodes", Shadowsocks(name).dump());
    return Text("SELECT sid FROM nodes WHERE id = " + Created(r, "node", "NodeID"));
  }

  // A Shadowsocks node body on a port no other node of the test takes.
  json Shadowsocks(const std::string& name) {
    return json{{"name", name},
                {"server_address", "198.51.100.9"},
                {"agent_port", 1000 + ++ports_},
                {"protocol", "shadowsocks"},
                {"encryption_method", "aes-256-gcm"}};
  }

  // A body for a direct rule through the given agent. The listening port is new at each call, so
  // the many rules a test puts on one agent do not ask for the same port.
  json Direct(const std::string& agent, const std::string& name) {
    return json{{"agent_id", agent},
                {"rule_type", "direct"},
                {"name", name},
                {"listen_port", 20000 + ++ports_},
                {"target_address", "203.0.113.5"},
                {"target_port", 443},
                {"protocol", "tcp"}};
  }

  std::string Subscribe(const SignedIn& who, const std::string& plan) {
    const auto r = As(admin_, "POST", "/admin/subscriptions",
                      json{{"user_id", SIDOf(who)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // The JSON value turns into a string on return; nlohmann::json throws if it is not a string,
    // which ends the test here rather than at a later request with a bad path.
    return Body(r)["data"]["subscription"]["id"];
  }

  // What the forwarding routes of a user need: a forward plan whose group
  // holds an agent, and the user's subscription to it.
  struct Forwarding {
    std::string agent, subscription;
  };
  // The order of steps follows what each one needs: the group names the plan, the agents are
  // joined to the group by its sid, and the subscription comes last. The agent made here is the
  // administrator's, and the user reaches it through the plan.
  Forwarding UserForwarding() {
    // The plan allows direct rules because Direct builds no other kind. The limit of 1000 leaves
    // ample room: the first test stores 35 rules for the user, two as a base, four for each of
    // three name fields and 21 for the remark field.
    const auto plan = As(admin_, "POST", "/plans",
                         json{{"name", "Relays"},
                              {"slug", "relays"},
                              {"plan_type", "forward"},
                              {"limits", json{{"rule_limit", 1000}, {"rule_types", json::array({"direct"})}}},
                              {"pricings", AllCycles()}}
                             .dump());
    const std::string plan_id = Created(plan, "forward plan");
    const std::string group =
        Created(As(admin_, "POST", "/admin/resource-groups", json{{"name", "relays"}, {"plan_id", plan_id}}.dump()),
                "group", "sid");
    Forwarding out;
    out.agent = Created(
        As(admin_, "POST", "/forward-agents", json{{"name", "shared"}, {"public_address", "relay.example"}}.dump()),
        "agent");
    // Without this step the agent would stand outside the group, and the plan would give the user
    // no agent to forward through.
    const auto joined = As(admin_, "POST", "/admin/resource-groups/" + group + "/forward-agents",
                           json{{"agent_ids", json::array({out.agent})}}.dump());
    EXPECT_EQ(joined.status, 200) << joined.body;
    out.subscription = Subscribe(user_, plan_id);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so both counters start from zero in each
  // one.
  int seq_ = 0;
  // Shared by Shadowsocks and Direct, which add it to different bases. If the first call is for a
  // node it gets 1001, and a rule asked for next gets 20002.
  int ports_ = 0;
};

TEST_F(TextRulesHTTPTest, EveryNameTitleAndFreeTextKeepsItsRule) {
  // The rows made from here on are the targets of the update fields below. They are created once
  // and renamed many times, so each accepted text replaces the one before it and is found exactly
  // once.
  const std::string plan = NewPlan("names", AllCycles());
  const std::string subscription = Subscribe(user_, plan);  // a node plan: API tokens and own nodes
  const Forwarding fwd = UserForwarding();
  // Named apart from the agent called shared that UserForwarding has just made, since a second
  // agent of the same name is answered with 409.
  const std::string agent = Created(
      As(admin_, "POST", "/forward-agents", json{{"name", "relay"}, {"public_address", "relay.example"}}.dump()),
      "agent");
  const std::string rule = Created(As(admin_, "POST", "/forward-rules", Direct(agent, "web").dump()), "rule");
  const std::string user_rule =
      Created(As(user_, "POST", "/user/forward-rules", Direct(fwd.agent, "mine").dump()), "user rule");
  // The same user also reaches rules through the path of the subscription, a separate set of
  // routes with its own rows in the table below.
  const std::string sub_rules = "/subscriptions/" + fwd.subscription + "/forward-rules";
  const std::string sub_rule = Created(As(user_, "POST", sub_rules, Direct(fwd.agent, "ours").dump()), "sub rule");
  const std::string node = AdminNode("Plain");
  // Kept as a constant because the field that creates user nodes copies it and changes only the
  // name and the port.
  const json user_node_body{{"name", "Mine"},
                            {"server_address", "192.0.2.7"},
                            {"agent_port", 443},
                            {"protocol", "trojan"},
                            {"transport_protocol", "tcp"}};
  const std::string user_node =
      Created(As(user_, "POST", "/user/nodes", user_node_body.dump()), "user node", "NodeSID");
  const std::string group = Created(
      As(admin_, "POST", "/admin/resource-groups", json{{"name", "Group"}, {"plan_id", plan}}.dump()), "group", "sid");
  const std::string announcement =
      Created(As(admin_, "POST", "/announcements",
                 json{{"title", "News"}, {"content", "text"}, {"type", "system"}, {"priority", 2}}.dump()),
              "announcement");
  const std::string ticket =
      Created(As(user_, "POST", "/tickets",
                 json{{"title", "Help"}, {"description", "d"}, {"category", "technical"}, {"priority", "low"}}.dump()),
              "ticket", "TicketID");
  // The administrator's route for renaming a user takes this id in its path, while the user's own
  // route is /users/me.
  const std::string user_sid = SIDOf(user_);

  // How a refusal is expected to look. The value decides the status the loop asks for and where it
  // looks for the reason.
  enum class Answer {
    Named,      // 400 naming the field
    Fixed,      // 400 "Invalid request body", the route family's words for any bad body
    BatchItem,  // 200, the item refused alone, its reason naming the field
  };
  using MakeBody = std::function<json(const std::string&)>;
  // One place where a client writes a text: who sends it, where, in what body, how a refusal is
  // worded and which column should hold the text. The constructor gives the last two members
  // defaults, so that only user names and templates need to set them.
  struct Field {
    Field(std::string what, Rule rule, const SignedIn* who, std::string method, std::string target, MakeBody body,
          std::string named, Answer answer, std::string table, std::string column, bool letters_only = false,
          std::string after = "")
        : what(std::move(what)),
          rule(rule),
          who(who),
          method(std::move(method)),
          target(std::move(target)),
          body(std::move(body)),
          named(std::move(named)),
          answer(answer),
          table(std::move(table)),
          column(std::move(column)),
          letters_only(letters_only),
          after(std::move(after)) {}
    std::string what;
    Rule rule;
    const SignedIn* who;  // nullptr: no one signed in
    std::string method, target;
    MakeBody body;
    std::string named;  // the field as the refusal names it, any case
    Answer answer;
    std::string table, column;  // where a text that passes is stored; "tags": a node's tags; "": nowhere
    bool letters_only;          // user names, which take letters, digits and a few marks only
    std::string after;          // run after each request (a template type takes one live template)
  };
  // The inner braces hold a key and a value, which nlohmann::json reads as an object of one
  // member, so name_of("remark") builds {"remark": text}. It serves any key, not just name. The
  // key is kept as a pointer, so it must be a string literal or live as long as the function.
  const auto name_of = [](const char* key) { return [key](const std::string& t) { return json{{key, t}}; }; };
  // Wraps one rule as a batch of one. A batch create answers 200 even if its only item is refused,
  // so the loop has to look into the lists of succeeded and failed items.
  const auto batch_item = [](json item) { return json{{"rules", json::array({std::move(item)})}}; };
  // Wraps one change as a batch of one. Unlike a batch create, a refused text here is expected to
  // turn down the whole request with 400, so these fields use Answer::Named.
  const auto batch_update = [](const std::string& id, const char* key, const std::string& t) {
    return json{{"updates", json::array({json{{"rule_id", id}, {key, t}}})}};
  };
  // Marks live templates as deleted but leaves their rows in place. The next request can then
  // create a template of the same type, while Rows still finds the text of this one.
  const std::string drop_templates = "UPDATE notification_templates SET deleted_at = NOW(6) WHERE deleted_at IS NULL";
  // Many bodies capture by reference, both the ids above and the counters of the fixture, and are
  // called only in the loop below, while those are alive. A new route that writes a text needs
  // just a row here: the loop then sends it the samples and checks the outcome.
  const std::vector<Field> fields = {
      // names and titles
      {"node, created", Rule::Name, &admin_, "POST", "/nodes", [&](const std::string& t) { return Shadowsocks(t); },
       "name", Answer::Named, "nodes", "name"},
      {"node, renamed", Rule::Name, &admin_, "PUT", "/nodes/" + node, name_of("name"), "name", Answer::Named, "nodes",
       "name"},
      {"user node, created", Rule::Name, &user_, "POST", "/user/nodes",
       [&](const std::string& t) {
         // The copy carries port 443, which the user's first node already has at this same
         // address, so a new port is put in its place.
         json b = user_node_body;
         b["name"] = t;
         b["agent_port"] = 1000 + ++ports_;
         return b;
       },
       "name", Answer::Named, "nodes", "name"},
      {"user node, renamed", Rule::Name, &user_, "PUT", "/user/nodes/" + user_node, name_of("name"), "name",
       Answer::Named, "nodes", "name"},
      {"forward agent, created", Rule::Name, &admin_, "POST", "/forward-agents", name_of("name"), "name",
       Answer::Named, "forward_agents", "name"},
      {"forward agent, renamed", Rule::Name, &admin_, "PUT", "/forward-agents/" + agent, name_of("name"), "name",
       Answer::Named, "forward_agents", "name"},
      {"rule, created", Rule::Name, &admin_, "POST", "/forward-rules",
       [&](const std::string& t) { return Direct(agent, t); }, "name", Answer::Named, "forward_rules", "name"},
      {"rule, renamed", Rule::Name, &admin_, "PUT", "/forward-rules/" + rule, name_of("name"), "name", Answer::Named,
       "forward_rules", "name"},
      {"rule, created in a batch", Rule::Name, &admin_, "POST", "/forward-rules/batch",
       [&](const std::string& t) { return batch_item(Direct(agent, t)); }, "name", Answer::BatchItem, "forward_rules",
       "name"},
      {"rule, renamed in a batch", Rule::Name, &admin_, "PATCH", "/forward-rules/batch",
       [&](const std::string& t) { return batch_update(rule, "name", t); }, "name", Answer::Named, "forward_rules",
       "name"},
      {"user rule, created", Rule::Name, &user_, "POST", "/user/forward-rules",
       [&](const std::string& t) { return Direct(fwd.agent, t); }, "name", Answer::Named, "forward_rules", "name"},
      {"user rule, renamed", Rule::Name, &user_, "PUT", "/user/forward-rules/" + user_rule, name_of("name"), "name",
       Answer::Named, "forward_rules", "name"},
      {"user rule, created in a batch", Rule::Name, &user_, "POST", "/user/forward-rules/batch",
       [&](const std::string& t) { return batch_item(Direct(fwd.agent, t)); }, "name", Answer::BatchItem,
       "forward_rules", "name"},
      {"user rule, renamed in a batch", Rule::Name, &user_, "PATCH", "/user/forward-rules/batch",
       [&](const std::string& t) { return batch_update(user_rule, "name", t); }, "name", Answer::Named,
       "forward_rules", "name"},
      {"subscription rule, created", Rule::Name, &user_, "POST", sub_rules,
       [&](const std::string& t) { return Direct(fwd.agent, t); }, "name", Answer::Named, "forward_rules", "name"},
      {"subscription rule, renamed", Rule::Name, &user_, "PUT", sub_rules + "/" + sub_rule, name_of("name"), "name",
       Answer::Named, "forward_rules", "name"},
      {"resource group, created", Rule::Name, &admin_, "POST", "/admin/resource-groups",
       [&](const std::string& t) { return json{{"name", t}, {"plan_id", plan}}; }, "", Answer::Fixed,
       "resource_groups", "name"},
      {"resource group, renamed", Rule::Name, &admin_, "PATCH", "/admin/resource-groups/" + group, name_of("name"), "",
       Answer::Fixed, "resource_groups", "name"},
      {"plan", Rule::Name, &admin_, "POST", "/plans",
       [&](const std::string& t) {
         // Each plan gets a slug of its own. The text took its number first, so a plan named with
         // t7 gets the slug p8.
         return json{{"name", t}, {"slug", "p" + Next()}, {"plan_type", "node"}, {"pricings", AllCycles()}};
       },
       "name", Answer::Named, "plans", "name"},
      {"announcement, created", Rule::Name, &admin_, "POST", "/announcements",
       [](const std::string& t) {
         return json{{"title", t}, {"content", "c"}, {"type", "event"}, {"priority", 1}};
       },
       "title", Answer::Named, "announcements", "title"},
      {"announcement, retitled", Rule::Name, &admin_, "PUT", "/announcements/" + announcement, name_of("title"),
       "title", Answer::Named, "announcements", "title"},
      {"template name", Rule::Name, &admin_, "POST", "/notification-templates",
       [](const std::string& t) {
         return json{{"template_type", "welcome"}, {"name", t}, {"title", "t"}, {"content", "c"}};
       },
       "name", Answer::Named, "notification_templates", "name", false, drop_templates},
      {"template title", Rule::Name, &admin_, "POST", "/notification-templates",
       [](const std::string& t) {
         return json{{"template_type", "welcome"}, {"name", "n"}, {"title", t}, {"content", "c"}};
       },
       "title", Answer::Named, "notification_templates", "title", false, drop_templates},
      {"ticket title", Rule::Name, &user_, "POST", "/tickets",
       [](const std::string& t) {
         return json{{"title", t}, {"description", "d"}, {"category", "technical"}, {"priority", "low"}};
       },
       "", Answer::Fixed, "tickets", "title"},
      {"subscription API token", Rule::Name, &user_, "POST", "/subscriptions/" + subscription + "/tokens",
       [](const std::string& t) {
         return json{{"name", t}, {"scope", "api"}};
       },
       "name", Answer::Named, "subscription_tokens", "name"},
      {"registration", Rule::Name, nullptr, "POST", "/auth/register",
       [&](const std::string& t) {
         // A new address for each request, so that a refusal can come only from the name and not
         // from an address already registered.
         return json{{"email", "r" + Next() + "@example.com"}, {"name", t}, {"password", kPassword}};
       },
       "name", Answer::Named, "users", "name", true},
      {"own profile", Rule::Name, &user_, "PATCH", "/users/me", name_of("name"), "name", Answer::Named, "users", "name",
       true},
      {"user, created by an administrator", Rule::Name, &admin_, "POST", "/users",
       [&](const std::string& t) {
         return json{{"email", "u" + Next() + "@example.com"}, {"name", t}, {"password", "Secret123"}};
       },
       "name", Answer::Named, "users", "name", true},
      {"user, renamed by an administrator", Rule::Name, &admin_, "PATCH", "/users/" + user_sid, name_of("name"),
       "name", Answer::Named, "users", "name", true},
      // free texts
      {"forward agent remark, created", Rule::Free, &admin_, "POST", "/forward-agents",
       [&](const std::string& t) {
         // Agent names must be unique, so each request brings a new plain name and only the remark
         // is on trial.
         return json{{"name", "a" + Next()}, {"remark", t}};
       },
       "remark", Answer::Named, "forward_agents", "remark"},
      {"forward agent remark, changed", Rule::Free, &admin_, "PUT", "/forward-agents/" + agent, name_of("remark"),
       "remark", Answer::Named, "forward_agents", "remark"},
      {"rule remark, created", Rule::Free, &admin_, "POST", "/forward-rules",
       [&](const std::string& t) {
         // The name is a plain one that passes its rule, so a refusal can speak only of the
         // remark.
         json b = Direct(agent, "r" + Next());
         b["remark"] = t;
         return b;
       },
       "remark", Answer::Named, "forward_rules", "remark"},
      {"rule remark, changed", Rule::Free, &admin_, "PUT", "/forward-rules/" + rule, name_of("remark"), "remark",
       Answer::Named, "forward_rules", "remark"},
      {"rule remark, created in a batch", Rule::Free, &admin_, "POST", "/forward-rules/batch",
       [&](const std::string& t) {
         json b = Direct(agent, "r" + Next());
         b["remark"] = t;
         return batch_item(std::move(b));
       },
       "remark", Answer::BatchItem, "forward_rules", "remark"},
      {"rule remark, changed in a batch", Rule::Free, &admin_, "PATCH", "/forward-rules/batch",
       [&](const std::string& t) { return batch_update(rule, "remark", t); }, "remark", Answer::Named,
       "forward_rules", "remark"},
      {"user rule remark, created", Rule::Free, &user_, "POST", "/user/forward-rules",
       [&](const std::string& t) {
         json b = Direct(fwd.agent, "r" + Next());
         b["remark"] = t;
         return b;
       },
       "remark", Answer::Named, "forward_rules", "remark"},
      {"user rule remark, changed", Rule::Free, &user_, "PUT", "/user/forward-rules/" + user_rule, name_of("remark"),
       "remark", Answer::Named, "forward_rules", "remark"},
      {"subscription rule remark, changed", Rule::Free, &user_, "PUT", sub_rules + "/" + sub_rule, name_of("remark"),
       "remark", Answer::Named, "forward_rules", "remark"},
      {"resource group description, created", Rule::Free, &admin_, "POST", "/admin/resource-groups",
       [&](const std::string& t) {
         // Both the name and the plan are acceptable. That matters more here than elsewhere,
         // because the refusal is in fixed words and would not tell which field was at fault.
         return json{{"name", "g" + Next()}, {"plan_id", plan}, {"description", t}};
       },
       "", Answer::Fixed, "resource_groups", "description"},
      {"resource group description, changed", Rule::Free, &admin_, "PATCH", "/admin/resource-groups/" + group,
       name_of("description"), "", Answer::Fixed, "resource_groups", "description"},
      {"node description, created", Rule::Free, &admin_, "POST", "/nodes",
       [&](const std::string& t) {
         // The table and column of the two description fields are empty, so only the answer is
         // checked for them and no row is counted.
         json b = Shadowsocks("n" + Next());
         b["description"] = t;
         return b;
       },
       "description", Answer::Named, "", ""},
      {"node description, changed", Rule::Free, &admin_, "PUT", "/nodes/" + node, name_of("description"),
       "description", Answer::Named, "", ""},
      {"node tags, created", Rule::Free, &admin_, "POST", "/nodes",
       [&](const std::string& t) {
         json b = Shadowsocks("n" + Next());
         // The text stands second, after a tag that passes, so the rule has to look past the first
         // tag of the list.
         b["tags"] = json::array({"fast", t});
         return b;
       },
       "tags", Answer::Named, "tags", ""},
      {"node tags, changed", Rule::Free, &admin_, "PUT", "/nodes/" + node,
       [](const std::string& t) {
         // Replaces the whole list, so the text of the previous sample is gone and the new one is
         // counted once.
         return json{{"tags", json::array({t})}};
       },
       "tags", Answer::Named, "tags", ""},
      {"plan description, created", Rule::Free, &admin_, "POST", "/plans",
       [&](const std::string& t) {
         // All these plans share the name P and differ by slug, so it is the slug that has to be
         // new each time.
         return json{{"name", "P"},
                     {"slug", "p" + Next()},
                     {"description", t},
                     {"plan_type", "node"},
                     {"pricings", AllCycles()}};
       },
       "description", Answer::Named, "plans", "description"},
      {"plan description, changed", Rule::Free, &admin_, "PUT", "/plans/" + plan, name_of("description"),
       "description", Answer::Named, "plans", "description"},
      {"ticket description", Rule::Free, &user_, "POST", "/tickets",
       [](const std::string& t) {
         return json{{"title", "Help"}, {"description", t}, {"category", "technical"}, {"priority", "low"}};
       },
       "", Answer::Fixed, "tickets", "description"},
      {"ticket comment", Rule::Free, &user_, "POST", "/tickets/" + ticket + "/comments", name_of("content"), "",
       Answer::Fixed, "ticket_comments", "content"},
      {"announcement content, created", Rule::Free, &admin_, "POST", "/announcements",
       [](const std::string& t) {
         return json{{"title", "T"}, {"content", t}, {"type", "event"}, {"priority", 1}};
       },
       "content", Answer::Named, "announcements", "content"},
      {"announcement content, changed", Rule::Free, &admin_, "PUT", "/announcements/" + announcement,
       name_of("content"), "content", Answer::Named, "announcements", "content"},
      {"template content", Rule::Free, &admin_, "POST", "/notification-templates",
       [](const std::string& t) {
         return json{{"template_type", "welcome"}, {"name", "n"}, {"title", "t"}, {"content", t}};
       },
       "content", Answer::Named, "notification_templates", "content", false, drop_templates},
  };

  // Every field meets every sample. Failures are recorded without stopping, so one run shows each
  // pair that breaks its rule, named by field and sample in the message.
  for (const auto& f : fields) {
    for (const auto& sample : Samples()) {
      // The same sample can be kept by one field and refused by the next: a tab is refused in a
      // rule's name and kept in its remark.
      const bool kept = f.rule == Rule::Name ? sample.name_ok : sample.free_ok;
      // User names have rules of their own that refuse emoji and joiners.
      if (kept && f.letters_only && std::string(sample.what) != "letters") continue;
      // The number makes the text new, so rows left by earlier samples and fields cannot match it.
      // With the counter at 6 the tab sample becomes "t7 a", a tab and "z". The prefix holds only
      // a letter, digits and a space, which pass under both rules and for user names as well.
      const std::string text = "t" + Next() + " " + sample.text;
      const std::string body = f.body(text).dump();
      // A field without a sender goes out with no one signed in, as a registration does.
      const auto r = f.who ? As(*f.who, f.method, f.target, body) : Call(f.method, f.target, body);
      // Runs after refused requests too, where it finds nothing to mark. It comes before the count
      // below, which still sees the marked row.
      if (!f.after.empty()) Exec(f.after);
      const std::string where = f.what + ", " + sample.what + ": " + r.body;
      // A function rather than a value, so that no query runs for the fields whose table is empty;
      // their statement would name no table.
      const auto stored = [&] {
        if (f.table == "tags") return NodesTagged(text);
        return Rows(f.table, f.column, text);
      };
      if (kept) {
        EXPECT_LT(r.status, 300) << where;
        // The status alone says little for a batch, because a refused item is also answered with
        // 200. The item has to be listed among those that succeeded.
        if (f.answer == Answer::BatchItem && r.status == 200) {
          EXPECT_EQ(Body(r)["data"]["succeeded"].size(), 1u) << where;
        }
        if (!f.table.empty()) {
          // Exactly one: zero would mean the text was dropped or altered on its way, for instance
          // cleaned of a character without a word to the client.
          EXPECT_EQ(stored(), 1) << where << " is not stored as sent";
        }
        continue;
      }
      // A batch create is expected to succeed as a request and to fail only for its item.
      EXPECT_EQ(r.status, f.answer == Answer::BatchItem ? 200 : 400) << where;
      if (f.answer == Answer::Fixed) {
        EXPECT_EQ(Body(r)["error"]["message"], "Invalid request body") << where;
      } else {
        // Only the answer is lowered, so the name in the table must be written in lower case or it
        // would not be found. An empty name would be found in any answer, which is why it is left
        // empty only for the fields with fixed words.
        EXPECT_NE(Lower(r.body).find(f.named), std::string::npos) << where;
      }
      if (f.answer == Answer::BatchItem && r.status == 200) {
        // The counterpart of the check on succeeded items: the refused rule must be listed, not
        // silently left out.
        EXPECT_EQ(Body(r)["data"]["failed"].size(), 1u) << where;
      }
      if (!f.table.empty()) {
        // A refusal must also leave no trace in the table. The text is new, so any match would
        // have come from this very request.
        EXPECT_EQ(stored(), 0) << where << " is stored";
      }
    }
  }
}

// The invisible characters a name may hold only where real names need
// them, through the two places a name is judged: a node renamed (its use
// case judges the changed name beside the stored one) and a forward agent
// created (the body's binding judges the name). A name the rule takes is
// stored byte for byte; one it refuses is answered naming the field and
// stored nowhere.
TEST_F(TextRulesHTTPTest, NamesHoldInvisibleCharactersOnlyWhereTheyWork) {
  // One node serves all the cases; each accepted name overwrites the one before it.
  const std::string node = AdminNode("Plain");
  // A refusal names the field: in the words of a failed binding rule where
  // the body is bound, in the rule's own where the use case judges.
  struct Route {
    const char* what;
    std::string method, target, refusal;
  };
  const std::vector<Route> routes = {
      {"node renamed", "PUT", "/nodes/" + node, "name must not contain control or invisible characters"},
      {"forward agent created", "POST", "/forward-agents",
       "Key: 'CreateForwardAgentRequest.Name' Error:Field validation for 'Name' failed on the 'nocontrol' tag"},
  };
  // The texts are sent as listed, with no number added. Each accepted one must therefore be a name
  // no agent has yet, as the table compares names, or the create would be answered with a
  // conflict.
  for (const auto& c : InvisibleCharacterNames()) {
    for (const auto& route : routes) {
      const auto r = As(admin_, route.method, route.target, json{{"name", c.text}}.dump());
      const std::string where = std::string(c.what) + ", " + route.what + ": " + r.body;
      if (c.ok) {
        EXPECT_LT(r.status, 300) << where;
      } else {
        EXPECT_EQ(r.status, 400) << where;
        // The whole message is compared here, not just searched for the field, so a change in the
        // wording of either place shows up.
        EXPECT_EQ(Body(r)["error"]["message"], route.refusal) << where;
      }
    }
    // Counted before the next case, because the next accepted rename takes this name off the node.
    // A kept name is expected once in each table, from its own route.
    const long long stored = c.ok ? 1 : 0;
    EXPECT_EQ(Rows("nodes", "name", c.text), stored) << c.what << ": nodes named so";
    EXPECT_EQ(Rows("forward_agents", "name", c.text), stored) << c.what << ": forward agents named so";
  }
}

// Names are unique as the tables compare them: without regard to letter
// case or accents, yet telling apart the characters above U+FFFF, so two
// nodes named by two countries' flags, or by two emoji, are two names.
// Each route creates the first name of a pair, then the second.
TEST_F(TextRulesHTTPTest, NamesConflictAsTheTablesCompareThem) {
  // Needed only by the resource groups, whose body must name a plan.
  const std::string plan = NewPlan("pairs", AllCycles());
  struct Route {
    const char* what;
    std::string target;
    std::function<json(const std::string&)> body;
    std::string conflict, table;
  };
  // Each route writes to a table of its own, so the same pairs can be used for all of them without
  // clashing between routes.
  const std::vector<Route> routes = {
      {"node", "/nodes", [&](const std::string& t) { return Shadowsocks(t); }, "node with this name already exists",
       "nodes"},
      {"forward agent", "/forward-agents",
       [](const std::string& t) {
         return json{{"name", t}};
       },
       "agent name already exists", "forward_agents"},
      {"resource group", "/admin/resource-groups",
       [&](const std::string& t) {
         return json{{"name", t}, {"plan_id", plan}};
       },
       "resource group name already exists", "resource_groups"},
  };
  struct Pair {
    const char* first;
    const char* second;
    bool conflict;
  };
  // The first three pairs differ only in characters above U+FFFF. A collation that gives all of
  // those the same weight would find the names equal and refuse the second. The last two pairs
  // differ by letter case and by one accent, and must conflict. No name may conflict with one from
  // another pair, since the rows stay in the table for the whole test.
  const std::vector<Pair> pairs = {
      {"Node \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "Node \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", false},  // Germany, France
      {"Ne\xF0\x9F\x98\x80", "Ne\xF0\x9F\x98\x81", false},
      {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 01", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 01", false},  // United States, Japan
      {"Ucase", "UCASE", true},
      {"Cr\xC3\xA8me", "Creme", true},
  };
  for (const auto& route : routes) {
    for (const auto& pair : pairs) {
      const std::string where = std::string(route.what) + ", " + pair.first + " then " + pair.second;
      const auto first = As(admin_, "POST", route.target, route.body(pair.first).dump());
      // If the first name were refused, the answer to the second would prove nothing about how the
      // two compare.
      EXPECT_EQ(first.status, 201) << where << ": " << first.body;
      const auto second = As(admin_, "POST", route.target, route.body(pair.second).dump());
      if (pair.conflict) {
        EXPECT_EQ(second.status, 409) << where << ": " << second.body;
        EXPECT_EQ(Body(second)["error"]["message"], route.conflict) << where << ": " << second.body;
        // Rows compares bytes, so the stored Ucase is not counted as UCASE. A count under the
        // column's own collation would find one row here and hide whether the second was written.
        EXPECT_EQ(Rows(route.table, "name", pair.second), 0) << where;
      } else {
        EXPECT_EQ(second.status, 201) << where << ": " << second.body;
      }
    }
  }
}

// A user's name is stored without the blanks at its ends, so sent with
// them it is taken on every route that writes one, and stored trimmed;
// a character that does not show stays refused.
TEST_F(TextRulesHTTPTest, UserNamesAreJudgedAsTheyAreStoredTrimmed) {
  const std::string user_sid = SIDOf(user_);
  struct Route {
    const char* what;
    const SignedIn* who;
    std::string method, target;
    std::function<json(const std::string&)> body;
  };
  // Two of the routes create a new user each time and two rename the same signed-in user. The
  // numbers in the names keep their results apart.
  const std::vector<Route> routes = {
      {"registration", nullptr, "POST", "/auth/register",
       [&](const std::string& t) {
         return json{{"email", "trim" + Next() + "@example.com"}, {"name", t}, {"password", kPassword}};
       }},
      {"user created by an administrator", &admin_, "POST", "/users",
       [&](const std::string& t) {
         return json{{"email", "trim" + Next() + "@example.com"}, {"name", t}, {"password", "Secret123"}};
       }},
      {"own profile", &user_, "PATCH", "/users/me",
       [](const std::string& t) {
         return json{{"name", t}};
       }},
      {"user renamed by an administrator", &admin_, "PATCH", "/users/" + user_sid,
       [](const std::string& t) {
         return json{{"name", t}};
       }},
  };
  // The no-break space is two bytes in UTF-8 and not an ASCII blank, so trimming that knew only
  // spaces and tabs would leave it at the end.
  const std::string nbsp = "\xC2\xA0";
  for (const auto& route : routes) {
    // For the registration, the first route, the name is Ann Lee1 and the address takes the number
    // 2. The padded form has a space in front and the no-break space behind.
    const std::string name = "Ann Lee" + Next();
    const std::string padded = " " + name + nbsp;
    const std::string body = route.body(padded).dump();
    const auto r =
        route.who ? As(*route.who, route.method, route.target, body) : Call(route.method, route.target, body);
    EXPECT_LT(r.status, 300) << route.what << ": " << r.body;
    // The trimmed and the padded form are counted apart, by bytes. A comparison that ignores
    // blanks at the end could take one for the other.
    EXPECT_EQ(Rows("users", "name", name), 1) << route.what << ": not stored trimmed";
    EXPECT_EQ(Rows("users", "name", padded), 0) << route.what << ": stored with its blanks";

    // The Hangul filler is a letter to the user name's own rule.
    const std::string hidden = " Ann\xE3\x85\xA4Lee" + Next() + " ";
    // The filler stands inside the name, between Ann and Lee, so trimming the spaces at the ends
    // does not remove it and the name still has to be refused.
    const std::string refused_body = route.body(hidden).dump();
    const auto refused = route.who ? As(*route.who, route.method, route.target, refused_body)
                                   : Call(route.method, route.target, refused_body);
    EXPECT_EQ(refused.status, 400) << route.what << ": " << refused.body;
  }
}

// Rows written before the rules hold what the rules now refuse. They read
// as stored, and an update that sends their texts back, changing something
// else, is taken; changing such a text into another the rule refuses is
// not.
TEST_F(TextRulesHTTPTest, StoredTextsStayReadableAndEditable) {
  const std::string plan = NewPlan("stored", AllCycles());
  // The user needs a node plan before creating a node of their own; the id of the subscription is
  // not used.
  Subscribe(user_, plan);
  const std::string node = AdminNode("Stored node");
  const std::string user_node = Created(
      As(user_, "POST", "/user/nodes",
         json{{"name", "Own node"}, {"server_address", "192.0.2.8"}, {"agent_port", 443}, {"protocol", "trojan"}}
             .dump()),
      "user node", "NodeSID");
  const std::string agent = Created(
      As(admin_, "POST", "/forward-agents", json{{"name", "relay"}, {"public_address", "relay.example"}}.dump()),
      "agent");
  const std::string rule = Created(As(admin_, "POST", "/forward-rules", Direct(agent, "web").dump()), "rule");
  const std::string group = Created(
      As(admin_, "POST", "/admin/resource-groups", json{{"name", "Group"}, {"plan_id", plan}}.dump()), "group", "sid");
  const std::string announcement =
      Created(As(admin_, "POST", "/announcements",
                 json{{"title", "News"}, {"content", "text"}, {"type", "system"}, {"priority", 2}}.dump()),
              "announcement");

  // A name with a direction mark, a free text with a bell.
  const auto marked = [](const std::string& name) { return name + kLRM; };
  // The bell is a C0 control, which both rules refuse. The direction mark is refused only in
  // names, so names get the mark and free texts get the bell.
  const std::string bell = "ring\a twice";
  Store("nodes", "name", "sid", node, marked("Stored node"));
  // Written as a dumped JSON list, which escapes the bell; the raw byte inside the quotes would
  // not be valid JSON.
  Store("nodes", "tags", "sid", node, json::array({bell}).dump());
  Store("nodes", "name", "sid", user_node, marked("Own node"));
  Store("forward_agents", "name", "sid", agent, marked("relay"));
  Store("forward_agents", "remark", "sid", agent, bell);
  Store("forward_rules", "name", "sid", rule, marked("web"));
  Store("forward_rules", "remark", "sid", rule, bell);
  Store("resource_groups", "name", "sid", group, marked("Group"));
  Store("resource_groups", "description", "sid", group, bell);
  Store("plans", "description", "sid", plan, bell);
  // Announcements are found by id, the value their create answer gave, where the rows above are
  // found by sid.
  Store("announcements", "title", "id", announcement, marked("News"));
  Store("announcements", "content", "id", announcement, bell);

  struct Row {
    const char* what;
    const SignedIn* who;
    std::string target;  // read with GET, changed with `method`
    std::string method;  // the update's
    std::string read;    // JSON pointer of the stored text in the read answer; "" where not read alone
    std::string text;    // what `read` shows
    json echo;           // the stored texts sent back, and another change
    json changed;        // a stored text changed into another the rule refuses
    std::string named;   // the field the refusal names; "" for the fixed words
  };
  // Rows that share a target depend on their order. The node's tags are first sent back unchanged
  // and then, in the next row, sent back with a tag added. There the stored tag passes although it
  // holds a bell, the new one is judged by the rule, and the later attempt to store a new tag with
  // a bell is refused as tags[0].
  const std::vector<Row> rows = {
      {"node", &admin_, "/nodes/" + node, "PUT", "/data/name", marked("Stored node"),
       json{{"name", marked("Stored node")}, {"tags", json::array({bell})}, {"sort_order", 5}},
       json{{"name", marked("Stored node 2")}}, "name"},
      {"node tags", &admin_, "/nodes/" + node, "PUT", "/data/tags/0", bell, json{{"tags", json::array({bell, "new"})}},
       json{{"tags", json::array({"new\a"})}}, "tags[0]"},
      {"user node", &user_, "/user/nodes/" + user_node, "PUT", "/data/name", marked("Own node"),
       json{{"name", marked("Own node")}, {"agent_port", 8443}}, json{{"name", marked("Own node 2")}}, "name"},
      {"forward agent", &admin_, "/forward-agents/" + agent, "PUT", "/data/name", marked("relay"),
       json{{"name", marked("relay")}, {"remark", bell}, {"sort_order", 3}}, json{{"remark", bell + "!"}}, "remark"},
      {"rule", &admin_, "/forward-rules/" + rule, "PUT", "/data/name", marked("web"),
       json{{"name", marked("web")}, {"remark", bell}, {"target_port", 8443}}, json{{"name", marked("web2")}}, "name"},
      {"rule in a batch", &admin_, "/forward-rules/batch", "PATCH", "", "",
       json{{"updates",
             json::array({json{{"rule_id", rule}, {"name", marked("web")}, {"remark", bell}, {"sort_order", 4}}})}},
       json{{"updates", json::array({json{{"rule_id", rule}, {"remark", bell + "!"}}})}}, "remark"},
      {"resource group", &admin_, "/admin/resource-groups/" + group, "PATCH", "/data/name", marked("Group"),
       json{{"name", marked("Group")}, {"description", bell}}, json{{"description", bell + "!"}}, ""},
      {"plan", &admin_, "/plans/" + plan, "PUT", "/data/description", bell,
       json{{"description", bell}, {"sort_order", 2}}, json{{"description", bell + "!"}}, "description"},
      {"announcement", &admin_, "/announcements/" + announcement, "PUT", "/data/title", marked("News"),
       json{{"title", marked("News")}, {"content", bell}, {"priority", 3}}, json{{"title", marked("Old news")}},
       "title"},
  };
  // For each row the order is read, send back, change. The read must come first, while the row
  // still holds what Store wrote, and the change is judged against the stored text that the second
  // step has kept.
  for (const auto& row : rows) {
    if (!row.read.empty()) {
      const auto read = As(*row.who, "GET", row.target);
      // Ends the test at once, since without a good answer there may be no JSON to look into on
      // the next line.
      ASSERT_EQ(read.status, 200) << row.what << ": " << read.body;
      // A missing path gives null instead of an exception. Null never equals the text, so the
      // check fails with the body in its message.
      EXPECT_EQ(Body(read).value(json::json_pointer(row.read), json()), row.text) << row.what << ": " << read.body;
    }
    const auto echoed = As(*row.who, row.method, row.target, row.echo.dump());
    EXPECT_EQ(echoed.status, 200) << row.what << ", sent back: " << echoed.body;
    // Each refused text differs from the stored one, for example by an exclamation mark at its
    // end. That shows the exemption covers the stored text itself and not any text put in its
    // place.
    const auto changed = As(*row.who, row.method, row.target, row.changed.dump());
    EXPECT_EQ(changed.status, 400) << row.what << ", changed: " << changed.body;
    if (row.named.empty()) {
      EXPECT_EQ(Body(changed)["error"]["message"], "Invalid request body") << row.what;
    } else {
      // The answer is searched as it came, not lowered as in the first test, so the names in the
      // rows must match its letter case.
      EXPECT_NE(changed.body.find(row.named), std::string::npos) << row.what << ", changed: " << changed.body;
    }
  }
  // The texts sent back are kept as they were stored, and the refused
  // changes left nothing behind.
  EXPECT_EQ(Rows("nodes", "name", marked("Stored node")), 1);
  // The node's list now holds the bell text and the added tag, and the bell text is still there
  // just once.
  EXPECT_EQ(NodesTagged(bell), 1);
  EXPECT_EQ(Rows("forward_agents", "remark", bell), 1);
  EXPECT_EQ(Rows("forward_rules", "name", marked("web")), 1);
  // Two updates sent this remark back, the single one and the batch, and two others tried to alter
  // the rule; the row still holds the original bytes.
  EXPECT_EQ(Rows("forward_rules", "remark", bell), 1);
  EXPECT_EQ(Rows("resource_groups", "description", bell), 1);
  EXPECT_EQ(Rows("plans", "description", bell), 1);
  EXPECT_EQ(Rows("announcements", "content", bell), 1);
  // The refused title must not be found. The check by bytes includes the mark, so it looks for
  // exactly the text that was sent.
  EXPECT_EQ(Rows("announcements", "title", marked("Old news")), 0);
}

}  // namespace
}  // namespace tavok::testing
