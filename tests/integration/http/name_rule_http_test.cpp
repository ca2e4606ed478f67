// One rule for every name and title a client sends: printable text that
// reads as it is stored. Through a real socket over the real route table,
// each field with each kind of character the rule keeps out, and the
// joiners that emoji need let through.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Sends one bad name after another to the name or title field of many routes and expects each to
// be refused, then sends names with emoji joiners and direction marks where they are allowed. The
// test first creates the plan, agent, announcement and subscription whose ids the later requests
// need. A table of fields then supplies the caller, route and body for each request, and one
// helper sends them all. The counter behind Next() is shared by the rows that need unique values.
class NameRuleHTTPTest : public SubscriptionAPITest {
 protected:
  // A fresh suffix for what must be unique (slugs, e-mail addresses).
  std::string Next() { return std::to_string(++seq_); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value, so a failed
  // create is reported and the code goes on to read the id.
  std::string Created(const HttpResponse& r, const char* what) {
    EXPECT_EQ(r.status, 201) << what << ": " << r.body;
    const json data = Body(r)["data"];
    // A numeric id is turned into its digits, so 7 becomes "7" and can be joined to a path like a
    // string id.
    if (data.contains("id")) return data["id"].is_string() ? data["id"].get<std::string>() : data["id"].dump();
    return data.value("sid", "");
  }

  int seq_ = 0;
};

TEST_F(NameRuleHTTPTest, EveryNameAndTitleKeepsControlsAndReorderingOut) {
  const std::string plan = NewPlan("names", AllCycles());
  const std::string agent = Created(
      As(admin_, "POST", "/forward-agents", json{{"name", "relay"}, {"public_address", "relay.example"}}.dump()),
      "agent");
  // This id is read as a number; a reply without one makes get throw, which ends the test here.
  const std::string announcement = std::to_string(
      Body(As(admin_, "POST", "/announcements",
              json{{"title", "News"}, {"content", "text"}, {"type", "system"}, {"priority", 2}}.dump()))["data"]["id"]
          .get<std::uint64_t>());
  const auto subscribed = As(admin_, "POST", "/admin/subscriptions",
                             json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
  // Stops the test here, since the token row's path is built from this subscription's id.
  ASSERT_EQ(subscribed.status, 201) << subscribed.body;
  const std::string subscription = Body(subscribed)["data"]["subscription"]["id"];
  const std::string user_sid = SIDOf(user_);

  struct Field {
    const char* what;
    const SignedIn* who;  // nullptr: no one signed in
    std::string method;
    std::string target;
    std::function<json(const std::string&)> body;
    std::string name;   // the field as its refusal names it, any case; "" on
                        // a route family that answers every bad body alike
    bool joiners_pass;  // whether a name with the emoji joiners is taken here
  };
  // The paths are joined while the table is built, so the ids must exist by now. Bodies are built
  // later, on each send, and the lambdas that capture by reference rely on plan, agent and the
  // fixture still being alive then.
  const std::vector<Field> fields = {
      {"forward agent, create", &admin_, "POST", "/forward-agents",
       [](const std::string& n) {
         return json{{"name", n}};
       },
       "name", true},
      {"forward agent, change", &admin_, "PUT", "/forward-agents/" + agent,
       [](const std::string& n) {
         return json{{"name", n}};
       },
       "name", true},
      {"plan", &admin_, "POST", "/plans",
       [&](const std::string& n) {
         // A new slug on each call keeps a clash from hiding the name's own result: the ten
         // refused names take p1 to p10, and the two accepted ones later take p31 and p32, after
         // registration and user creation have used 11 to 30.
         return json{{"name", n}, {"slug", "p" + Next()}, {"plan_type", "node"}, {"pricings", AllCycles()}};
       },
       "name", true},
      {"announcement, create", &admin_, "POST", "/announcements",
       [](const std::string& n) {
         return json{{"title", n}, {"content", "c"}, {"type", "event"}, {"priority", 1}};
       },
       "title", true},
      {"announcement, change", &admin_, "PUT", "/announcements/" + announcement,
       [](const std::string& n) {
         return json{{"title", n}};
       },
       "title", true},
      {"template name", &admin_, "POST", "/notification-templates",
       [](const std::string& n) {
         return json{{"template_type", "welcome"}, {"name", n}, {"title", "t"}, {"content", "c"}};
       },
       "name", false},
      {"template title", &admin_, "POST", "/notification-templates",
       [](const std::string& n) {
         // The name stays valid here, so that only the title can be the cause of a refusal.
         return json{{"template_type", "welcome"}, {"name", "n"}, {"title", n}, {"content", "c"}};
       },
       "title", false},
      {"ticket", &user_, "POST", "/tickets",
       [](const std::string& n) {
         return json{{"title", n}, {"description", "d"}, {"category", "technical"}, {"priority", "low"}};
       },
       "", true},
      {"subscription API token", &user_, "POST", "/subscriptions/" + subscription + "/tokens",
       [](const std::string& n) {
         return json{{"name", n}, {"scope", "api"}};
       },
       "name", true},
      {"registration", nullptr, "POST", "/auth/register",
       [&](const std::string& n) {
         return json{{"email", "r" + Next() + "@example.com"}, {"name", n}, {"password", kPassword}};
       },
       "name", false},
      {"own profile", &user_, "PATCH", "/users/me",
       [](const std::string& n) {
         return json{{"name", n}};
       },
       "name", false},
      {"user, created by an administrator", &admin_, "POST", "/users",
       [&](const std::string& n) {
         return json{{"email", "u" + Next() + "@example.com"}, {"name", n}, {"password", "Secret123"}};
       },
       "name", false},
      {"user, changed by an administrator", &admin_, "PATCH", "/users/" + user_sid,
       [](const std::string& n) {
         return json{{"name", n}};
       },
       "name", false},
      {"resource group", &admin_, "POST", "/admin/resource-groups",
       [&](const std::string& n) {
         return json{{"name", n}, {"plan_id", plan}};
       },
       "", false},
      {"forward rule", &admin_, "POST", "/forward-rules",
       [&](const std::string& n) {
         // The fixed port can be repeated because this row expects refusals only, so no rule
         // should ever hold it.
         return json{{"agent_id", agent},    {"rule_type", "direct"},           {"name", n},
                     {"listen_port", 20000}, {"target_address", "203.0.113.5"}, {"target_port", 443},
                     {"protocol", "tcp"}};
       },
       "name", false},
      {"node", &admin_, "POST", "/nodes",
       [](const std::string& n) {
         return json{{"name", n},
                     {"server_address", "198.51.100.9"},
                     {"agent_port", 8388},
                     {"protocol", "shadowsocks"},
                     {"encryption_method", "aes-256-gcm"}};
       },
       "name", false},
  };
  // Each bad character sits inside otherwise plain text, as UTF-8: E2 80 AE is U+202E. The letter
  // after it must not be a hex digit, or C++ would read it as part of the escape.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"C0 control", "fa\x01x"},
      {"DEL", "fa\x7Fx"},
      {"C1 control (NEL)", "fa\xC2\x85x"},
      {"line separator", "fa\xE2\x80\xA8x"},
      {"paragraph separator", "fa\xE2\x80\xA9x"},
      {"left-to-right embedding", "fa\xE2\x80\xAAx"},
      {"right-to-left override", "fa\xE2\x80\xAEx"},
      {"left-to-right isolate", "fa\xE2\x81\xA6x"},
      {"first strong isolate", "fa\xE2\x81\xA8x"},
      {"pop directional isolate", "fa\xE2\x81\xA9x"},
  };
  const auto send = [&](const Field& f, const std::string& name) {
    const std::string body = f.body(name).dump();
    return f.who ? As(*f.who, f.method, f.target, body) : Call(f.method, f.target, body);
  };
  for (const auto& f : fields) {
    for (const auto& [kind, name] : refused) {
      const auto r = send(f, name);
      EXPECT_EQ(r.status, 400) << f.what << ", " << kind << ": " << r.body;
      std::string lower = r.body;
      // The cast matters because tolower is undefined for negative values, which bytes above 0x7F
      // can be.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only the reply is lowered, so the table's names must be in lower case. An empty name is
      // found at position 0, which leaves those rows checked by status alone.
      EXPECT_NE(lower.find(f.name), std::string::npos) << f.what << ", " << kind << ": " << r.body;
    }
  }
  // A family emoji holds zero-width joiners, and the marks that say which
  // way a word runs reorder nothing after them: both stay.
  const std::string family = "Fam \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // Hebrew letters followed by U+200F, which shares its first two bytes with the refused U+202E,
  // so a check on that prefix alone would fail here.
  const std::string marked = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\xE2\x80\x8F relay";
  for (const auto& f : fields) {
    // Rows marked false are skipped, not expected to refuse.
    if (!f.joiners_pass) continue;
    for (const std::string& name : {family, marked}) {
      const auto r = send(f, name);
      // Creates and changes share this check, so it accepts any status below 300.
      EXPECT_LT(r.status, 300) << f.what << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace tavok::testing
