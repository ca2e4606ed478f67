#include "internal/shared/utils/deployment_scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/config/config.hpp"

namespace tavok::shared::utils {
namespace {

struct Deployment {
  config::DatabaseConfig db;
  config::RedisConfig redis;
};

Deployment Production() {
  Deployment d;
  d.db.Host = "db.internal";
  d.db.Port = 3306;
  d.db.Database = "tavok";
  d.db.Username = "tavok";
  d.db.Password = "first password";
  d.redis.Host = "redis.internal";
  d.redis.Port = 6379;
  d.redis.DB = 0;
  return d;
}

TEST(DeploymentScope, NamesTheDatabaseAndTheRedisNumberAndNothingElse) {
  const std::string base = DeploymentScope(Production().db, Production().redis);
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos) << base;
  EXPECT_EQ(base, DeploymentScope(Production().db, Production().redis)) << "every process of it computes the same";

  struct Case {
    const char* change;
    std::function<void(Deployment&)> apply;
    bool moves;
  };
  const Case cases[] = {
      {"another database host", [](Deployment& d) { d.db.Host = "db2.internal"; }, true},
      {"another database port", [](Deployment& d) { d.db.Port = 3307; }, true},
      {"another schema", [](Deployment& d) { d.db.Database = "tavok_staging"; }, true},
      {"another Redis database number", [](Deployment& d) { d.redis.DB = 1; }, true},
      // Parts that cannot be confused with each other's.
      {"host and schema run together",
       [](Deployment& d) {
         d.db.Host = "db.internaltavok";
         d.db.Database = "";
       },
       true},
      // The same deployment, whatever else its processes are told.
      {"another database password", [](Deployment& d) { d.db.Password = "rotated"; }, false},
      {"another database user", [](Deployment& d) { d.db.Username = "reader"; }, false},
      {"another pool size", [](Deployment& d) { d.db.MaxOpenConns = 3; }, false},
      {"another Redis password", [](Deployment& d) { d.redis.Password = "secret"; }, false},
  };
  for (const auto& c : cases) {
    Deployment d = Production();
    c.apply(d);
    EXPECT_EQ(DeploymentScope(d.db, d.redis) != base, c.moves) << c.change;
  }
}

TEST(DeploymentScope, AMessageCarriesItsScopeAsItsLastMember) {
  struct Case {
    const char* object;
    const char* scoped;
  };
  const Case cases[] = {
      {R"({"kind":"node","ids":[1]})", R"({"kind":"node","ids":[1],"scope":"0a1b"})"},
      {R"({})", R"({"scope":"0a1b"})"},
      {"{ }", R"({ "scope":"0a1b"})"},
      {"{\"a\":1}\n", "{\"a\":1,\"scope\":\"0a1b\"}\n"},
      {R"({"nested":{"x":1}})", R"({"nested":{"x":1},"scope":"0a1b"})"},
  };
  for (const auto& c : cases) {
    const std::string scoped = WithScope(c.object, "0a1b");
    EXPECT_EQ(scoped, c.scoped) << c.object;
    EXPECT_EQ(ScopeOf(scoped), "0a1b") << c.object;
    const auto before = nlohmann::json::parse(c.object);
    auto after = nlohmann::json::parse(scoped);
    after.erase("scope");
    EXPECT_EQ(after, before) << "the other members stay as they were: " << c.object;
  }
  EXPECT_EQ(WithScope(R"({"a":1})", ""), R"({"a":1})") << "no scope, no member";
}

TEST(DeploymentScope, OnlyATopLevelScopeOfAnotherDeploymentIsDropped) {
  struct Case {
    const char* payload;
    const char* ours;
    std::string read;
    bool dropped;
  };
  const Case cases[] = {
      {R"({"kind":"node","scope":"aaaa"})", "aaaa", "aaaa", false},
      {R"({"kind":"node","scope":"bbbb"})", "aaaa", "bbbb", true},
      // A signed message: the signature before the object is skipped.
      {R"(0123abcd {"type":"notice","scope":"bbbb"})", "aaaa", "bbbb", true},
      {R"(0123abcd {"type":"notice","scope":"aaaa"})", "aaaa", "aaaa", false},
      // A process of an older version names no deployment: taken as before.
      {R"({"kind":"node"})", "aaaa", "", false},
      // A process without a scope takes everything.
      {R"({"kind":"node","scope":"bbbb"})", "", "bbbb", false},
      // Only the message's own member counts.
      {R"({"data":{"scope":"bbbb"}})", "aaaa", "", false},
      {R"({"data":"\"scope\":\"bbbb\""})", "aaaa", "", false},
      {R"({"scope":7})", "aaaa", "", false},
      // Unreadable: left to the channel's own reader, which knows what to
      // do with it.
      {"not json", "aaaa", "", false},
      {R"({"scope":"bbbb")", "aaaa", "", false},
      {"", "aaaa", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScopeOf(c.payload), c.read) << c.payload;
    EXPECT_EQ(OfAnotherScope(c.payload, c.ours), c.dropped) << c.payload << " (ours: " << c.ours << ")";
  }
}

}  // namespace
}  // namespace tavok::shared::utils
