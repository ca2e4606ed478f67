#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "internal/application/node/services/link_answer_cache.hpp"
#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/subscription_delivery.hpp"
#include "internal/shared/db/statement.hpp"
#include "tests/support/clash_schema.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/golden.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/private_redis.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subscription_link_fixture.hpp"
#include "tests/support/traffic_stores.hpp"

namespace tavok::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(TAVOK_SOURCE_DIR) / "tests/integration/http/golden";

void ExpectGolden(const std::string& name, const std::string& actual) {
  testing::ExpectGolden(kGoldenDir / name, actual);
}

constexpr const char* kLinkToken = "LinkTokenForTheFixtureSubscription0123456789";

class SubscriptionLinksTest : public SubscriptionLinkTest {
 protected:
  void Configure() override {
    templates_ = MakeTempDir("link-templates");
    cfg_.Subscription.TemplatesPath = templates_;
    cfg_.Node.Credentials = {"trojan-label", "ss-label", "ss2022-label"};
    log_ = logs_.Logger();
    WriteTemplates();
  }
  void TearDown() override {
    SubscriptionLinkTest::TearDown();
    fs::remove_all(templates_);
  }
  virtual void WriteTemplates() {}

  // A node plan of every protocol (and what must stay out of it), with
  // 50 GiB of traffic, and its subscription.
  void SeedFixture(const std::string& token = kLinkToken) {
    plan_ = NewPlan("node", "'{\"traffic_limit\": 53687091200}'");
    const auto group = NewGroup(plan_);
    const auto other = NewGroup(plan_, "inactive");
    NewNode({.name = "HK ss #1",
             .address = "hk.example.com",
             .port = 8388,
             .groups = {group},
             .sort_order = 1,
             .config_columns = "encryption_method, plugin, plugin_opts",
             .config_values = "'aes-256-gcm', 'obfs-local', '{\"obfs\": \"http\", \"mux\": 4}'"});
    NewNode({.name = "JP 2022",
             .address = "jp.example.com",
             .port = 8389,
             .groups = {group},
             .sort_order = 2,
             .token_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
             .config_columns = "encryption_method",
             .config_values = "'2022-blake3-aes-256-gcm'"});
    NewNode({.name = "US trojan",
             .protocol = "trojan",
             .address = "us.example.com",
             .port = 443,
             .groups = {group, other},
             .sort_order = 3,
             .config_columns = "transport_protocol, host, path, sni",
             .config_values = "'ws', 'cdn.example.com', '/ws', 'us.example.com'"});
    NewNode({.name = "SG vless",
             .protocol = "vless",
             .address = "sg.example.com",
             .port = 443,
             .groups = {group},
             .sort_order = 4,
             .config_columns = "transport_type, security, sni, fingerprint, public_key, short_id",
             .config_values = "'tcp', 'reality', 'www.example.org', 'chrome', 'pk-test', 'ab12'"});
    NewNode({.name = "DE vmess",
             .protocol = "vmess",
             .address = "de.example.com",
             .port = 8080,
             .groups = {group},
             .sort_order = 5,
             .config_columns = "alter_id, security, transport_type, host, path, tls",
             .config_values = "0, 'auto', 'http', 'de.example.com', '/h', 0"});
    NewNode({.name = "KR hy2",
             .protocol = "hysteria2",
             .address = "kr.example.com",
             .port = 8443,
             .groups = {group},
             .sort_order = 6,
             .config_columns = "congestion_control, sni, up_mbps, down_mbps",
             .config_values = "'bbr', 'kr.example.com', 50, 100"});
    NewNode({.name = "TW tuic",
             .protocol = "tuic",
             .address = "tw.example.com",
             .port = 9443,
             .groups = {group},
             .sort_order = 7,
             .config_columns = "congestion_control, udp_relay_mode, alpn, sni",
             .config_values = "'bbr', 'native', 'h3, h3-29', 'tw.example.com'"});
    // Out of the list: an inactive node, and a node of the inactive group
    // alone.
    NewNode({.name = "off",
             .address = "off.example.com",
             .status = "inactive",
             .groups = {group},
             .config_columns = "encryption_method",
             .config_values = "'aes-128-gcm'"});
    NewNode({.name = "elsewhere",
             .address = "else.example.com",
             .groups = {other},
             .config_columns = "encryption_method",
             .config_values = "'aes-128-gcm'"});
    subscription_ = NewSubscription(plan_, token, "active", "'2031-05-01 00:00:00'");
  }

  void ExpectHostileNamesSurvive(bool templated);

  std::string templates_;
  LogCapture logs_;
  std::uint64_t plan_ = 0;
  std::uint64_t subscription_ = 0;
};

// ---- names as operators and users really type them

// A name and what Surge shows of it: Surge's proxy lines cannot carry "=",
// ",", line breaks or a leading comment mark, so those have stated
// substitutes; every other format carries the name exactly.
struct HostileName {
  std::string name, surge;
};
const HostileName kHostileNames[] = {
    {"HK 01 \xC2\xB7 \xE9\xA6\x99\xE6\xB8\xAF", "HK 01 \xC2\xB7 \xE9\xA6\x99\xE6\xB8\xAF"},
    {"a#b %41 & c?d=e",
     "a#b %41 & c?d\xEF\xBC\x9D"
     "e"},
    {"me@host:8080/x+y", "me@host:8080/x+y"},
    {"\xF0\x9F\x9A\x80 Tokyo \xE6\x9D\xB1\xE4\xBA\xAC", "\xF0\x9F\x9A\x80 Tokyo \xE6\x9D\xB1\xE4\xBA\xAC"},
    {"x, y = z", "x\xEF\xBC\x8C y \xEF\xBC\x9D z"},
    {"#1 first",
     "\xEF\xBC\x83"
     "1 first"},
    {"; second", "\xEF\xBC\x9B second"},
    {"// third", "\xEF\xBC\x8F/ third"},
    {"line\nbreak\r\nend", "line break  end"},
    {"tab\there", "tab here"},
    {"nel\xC2\x85next", "nel next"},
    {"ls\xE2\x80\xA8ps\xE2\x80\xA9"
     "end",
     "ls ps end"},
    {"quote ' \" \\ end", "quote ' \" \\ end"},
    {"yes", "yes"},
    {"0x1F", "0x1F"},
    {"  padded  ", "padded"},
    {"- [dash] {brace}: *star &amp !tag |pipe >gt `tick`", "- [dash] {brace}: *star &amp !tag |pipe >gt `tick`"},
    {"bom\xEF\xBB\xBF"
     "ctl\x01"
     "del\x7F",
     "bom ctl del"},
};

// The node settings of each protocol, in turn.
const LinkNode kHostileSettings[] = {
    {.protocol = "shadowsocks", .config_columns = "encryption_method", .config_values = "'aes-256-gcm'"},
    {.protocol = "trojan", .config_columns = "transport_protocol, sni", .config_values = "'tcp', 't.example.com'"},
    {.protocol = "vmess",
     .config_columns = "alter_id, security, transport_type, tls",
     .config_values = "0, 'auto', 'tcp', 0"},
    {.protocol = "vless", .config_columns = "transport_type, security", .config_values = "'tcp', 'none'"},
    {.protocol = "hysteria2", .config_columns = "congestion_control, sni", .config_values = "'bbr', 'h.example.com'"},
    {.protocol = "tuic",
     .config_columns = "congestion_control, udp_relay_mode, alpn, sni",
     .config_values = "'bbr', 'native', 'h3', 'u.example.com'"},
};

// A share link's name as clients read it: a vmess:// link carries it as
// "ps" in its JSON; every other link is a URI whose fragment, decoded as a
// URI component, is the name ("+" stays a plus, as in Go's url.Parse and
// .NET's Uri). Every byte of a link must be printable ASCII, or clients
// cut it.
std::string LinkName(const std::string& link) {
  for (const char c : link) EXPECT_TRUE(c > 0x20 && c < 0x7F) << "raw byte in " << link;
  if (link.starts_with("vmess://")) {
    return nlohmann::json::parse(shared::utils::Base64Decode(link.substr(8)))["ps"].get<std::string>();
  }
  const auto parsed = boost::urls::parse_uri(link);
  EXPECT_TRUE(parsed.has_value()) << link;
  return parsed ? std::string(parsed->fragment()) : std::string();
}

// The proxy names of a Surge "[Proxy]" section, by the line grammar: every
// line is "NAME = TYPE, HOST, PORT" and ", KEY=VALUE" parts; the name
// holds no "=" or ",", has no blank at either end and does not start like
// a comment; no part is empty.
std::vector<std::string> SurgeNames(const std::string& body) {
  std::vector<std::string> names;
  std::istringstream in(body);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("[Proxy]", line);
  static const std::regex kLine(
      R"(^([^=,\r\n]+) = (ss|trojan|vmess|hysteria2|tuic-v5), ([^, ]+), ([0-9]+)(, [a-z0-9-]+=[^,\r\n]+)*$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not a Surge proxy line: " << line;
      continue;
    }
    const std::string name = m[1];
    EXPECT_NE(' ', name.front()) << line;
    EXPECT_NE(' ', name.back()) << line;
    EXPECT_FALSE(name.starts_with("#") || name.starts_with(";") || name.starts_with("//")) << line;
    names.push_back(name);
  }
  return names;
}

void SubscriptionLinksTest::ExpectHostileNamesSurvive(bool templated) {
  const auto plan = NewPlan();
  const auto group = NewGroup(plan);
  std::vector<std::string> all, surge, shadowsocks;
  int i = 0;
  for (const auto& hostile : kHostileNames) {
    LinkNode node = kHostileSettings[i % std::size(kHostileSettings)];
    node.name = hostile.name;
    node.port = 10000 + i;
    node.sort_order = i++;
    node.groups = {group};
    NewNode(node);
    all.push_back(hostile.name);
    if (node.protocol != "vless") surge.push_back(hostile.surge);
    if (node.protocol == "shadowsocks") shadowsocks.push_back(hostile.name);
  }
  const std::string token = "HostileNamesToken000000000000000000000000000";
  NewSubscription(plan, token);
  const auto body = [&](const std::string& suffix) {
    const auto r = Fetch("/s/" + token + suffix);
    EXPECT_EQ(200, r.status) << suffix << ": " << r.body;
    return r.body;
  };

  std::vector<std::string> links;
  std::istringstream list(shared::utils::Base64Decode(body("")));
  for (std::string link; std::getline(list, link);) links.push_back(LinkName(link));
  EXPECT_EQ(all, links);

  const std::string clash = body("/clash");
  std::vector<std::string> clash_names;
  for (const auto& p : YAML::Load(clash)["proxies"]) clash_names.push_back(p["name"].as<std::string>());
  EXPECT_EQ(all, clash_names) << clash;
  // A second, independent reader, which also checks the schema.
  const nlohmann::json read = ExpectClashSchemaValid(clash);
  if (read.is_object()) {
    std::vector<std::string> independent;
    for (const auto& p : read["proxies"]) independent.push_back(p["name"]);
    EXPECT_EQ(all, independent);
    if (templated) {
      EXPECT_EQ(all, read["proxy-groups"][0]["proxies"].get<std::vector<std::string>>());
    }
  }
  if (templated) {
    EXPECT_EQ(all, YAML::Load(clash)["proxy-groups"][0]["proxies"].as<std::vector<std::string>>());
  } else {
    // (A Surge template is the operator's text as it is.)
    EXPECT_EQ(surge, SurgeNames(body("/surge")));
  }

  std::vector<std::string> v2ray, sip008;
  const auto v2ray_doc = nlohmann::json::parse(body("/v2ray"));
  const auto sip008_doc = nlohmann::json::parse(body("/sip008"));
  for (const auto& server : v2ray_doc) v2ray.push_back(server["remarks"]);
  for (const auto& server : sip008_doc["servers"]) sip008.push_back(server["remarks"]);
  EXPECT_EQ(shadowsocks, v2ray);
  EXPECT_EQ(shadowsocks, sip008);
}

TEST_F(SubscriptionLinksTest, HostileNamesSurviveEveryFormat) { ExpectHostileNamesSurvive(false); }

TEST_F(SubscriptionLinksTest, EveryFormatServesTheFixtureExactly) {
  SeedFixture();
  struct Case {
    std::string path, golden, content_type;
  };
  const Case cases[] = {
      {"", "links_base64.txt", "text/plain; charset=utf-8"},
      {"/clash", "links_clash.yaml", "text/yaml; charset=utf-8"},
      {"/surge", "links_surge.conf", "text/plain; charset=utf-8"},
      {"/v2ray", "links_v2ray.json", "application/json; charset=utf-8"},
      {"/sip008", "links_sip008.json", "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto r = Fetch("/s/" + std::string(kLinkToken) + c.path);
    ASSERT_EQ(200, r.status) << c.path << ": " << r.body;
    EXPECT_EQ(c.content_type, r.Header("Content-Type")) << c.path;
    ExpectGolden(c.golden, c.path.empty() ? shared::utils::Base64Decode(r.body) : r.body);
    EXPECT_EQ(std::string::npos, r.body.find("placeholder")) << c.path;
    if (c.path == "/clash") ExpectClashSchemaValid(r.body);
  }
}

TEST_F(SubscriptionLinksTest, PlainLinkChoosesTheFormatByUserAgent) {
  SeedFixture();
  struct Case {
    std::string user_agent, content_type;
    bool attachment;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8", false},
      {"ClashForWindows/0.20", "text/yaml; charset=utf-8", true},
      {"clash.meta", "text/yaml; charset=utf-8", true},
      {"Surge iOS/2920", "text/plain; charset=utf-8", false},
      {"v2rayN/6.0", "application/json; charset=utf-8", false},
      {"Quantumult%20X/1.0 V2Ray", "text/plain; charset=utf-8", false},
      {"Shadowrocket/1.0 v2ray", "text/plain; charset=utf-8", false},
      {"curl/8.0", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    const auto r = Fetch("/s/" + std::string(kLinkToken), c.user_agent);
    ASSERT_EQ(200, r.status) << c.user_agent << ": " << r.body;
    EXPECT_EQ(c.content_type, r.Header("Content-Type")) << c.user_agent;
    EXPECT_EQ(c.attachment ? "attachment; filename=clash.yaml" : "", r.Header("Content-Disposition")) << c.user_agent;
    // The real figures: the plan's limit and the end date (2031-05-01).
    EXPECT_EQ("upload=0; download=0; total=53687091200; expire=1935360000", r.Header("Subscription-Userinfo"))
        << c.user_agent;
  }
  // Suffix links carry no usage header; Clash's still names its file.
  const auto clash = Fetch("/s/" + std::string(kLinkToken) + "/clash");
  EXPECT_FALSE(clash.HasHeader("Subscription-Userinfo"));
  EXPECT_EQ("attachment; filename=clash.yaml", clash.Header("Content-Disposition"));
  EXPECT_FALSE(Fetch("/s/" + std::string(kLinkToken) + "/surge").HasHeader("Subscription-Userinfo"));
}

TEST_F(SubscriptionLinksTest, LifetimeSubscriptionsExpireNever) {
  const auto plan = NewPlan();
  NewNode({.name = "n",
           .groups = {NewGroup(plan)},
           .config_columns = "encryption_method",
           .config_values = "'aes-128-gcm'"});
  NewSubscription(plan, "LifetimeToken0000000000000000000000000000000", "active", "'2200-01-01 00:00:00'");
  const auto r = Fetch("/s/LifetimeToken0000000000000000000000000000000");
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_EQ("upload=0; download=0; total=0; expire=0", r.Header("Subscription-Userinfo"));
}

TEST_F(SubscriptionLinksTest, RefusedTokensAnswerWithoutInternalText) {
  SeedFixture();
  const auto plan = NewPlan();
  NewSubscription(plan, "SuspendedToken00000000000000000000000000000", "suspended", "DATE_SUB(NOW(6), INTERVAL 1 DAY)");
  NewSubscription(plan, "ExpiredToken000000000000000000000000000000000", "active",
                  "DATE_SUB(NOW(6), INTERVAL 1 SECOND)");
  NewSubscription(plan, "TrialingToken0000000000000000000000000000000", "trialing");
  NewSubscription(NewPlan(), "NoNodesToken0000000000000000000000000000000");
  // A reset link: the old token is gone, the new one serves.
  NewSubscription(plan_, "OldToken000000000000000000000000000000000000");
  Exec(
      "UPDATE subscriptions SET link_token = 'NewToken000000000000000000000000000000000000' "
      "WHERE link_token = 'OldToken000000000000000000000000000000000000'");

  struct Case {
    std::string token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"UnknownToken", 404, Refusal("not_found", "subscription not found")},
      {"SuspendedToken00000000000000000000000000000", 400, Refusal("validation_error", "subscription is suspended")},
      {"ExpiredToken000000000000000000000000000000000", 400, Refusal("validation_error", "subscription is expired")},
      // Trialing passes the check; its plan has no node.
      {"TrialingToken0000000000000000000000000000000", 404, Refusal("not_found", "no available nodes")},
      {"NoNodesToken0000000000000000000000000000000", 404, Refusal("not_found", "no available nodes")},
      {"OldToken000000000000000000000000000000000000", 404, Refusal("not_found", "subscription not found")},
  };
  for (const auto& c : cases) {
    for (const std::string suffix : {"", "/clash", "/sip008"}) {
      const auto r = Fetch("/s/" + c.token + suffix);
      EXPECT_EQ(c.status, r.status) << c.token << suffix;
      EXPECT_EQ(c.body, r.body) << c.token << suffix;
    }
  }
  EXPECT_EQ(200, Fetch("/s/NewToken000000000000000000000000000000000000").status);

  // A format that cannot carry any of the nodes is the client's choice,
  // answered with why and what to use instead.
  Exec("DELETE FROM nodes WHERE protocol = 'shadowsocks'");
  const auto v2ray = Fetch("/s/" + std::string(kLinkToken) + "/v2ray");
  EXPECT_EQ(404, v2ray.status);
  EXPECT_EQ(Refusal("not_found",
                    "v2ray format only supports Shadowsocks protocol, please use base64 or clash format instead"),
            v2ray.body);
  const auto sip008 = Fetch("/s/" + std::string(kLinkToken) + "/sip008");
  EXPECT_EQ(404, sip008.status);
  EXPECT_EQ(Refusal("not_found",
                    "sip008 format only supports Shadowsocks protocol, please use base64 or clash format instead"),
            sip008.body);
  EXPECT_EQ(2u, logs_.WithMessage("failed to format subscription").size());
  for (const auto& record : logs_.WithMessage("failed to format subscription")) EXPECT_EQ("WARN", record["level"]);

  // No log line holds a whole link token.
  for (const auto& record : logs_.Records()) {
    const std::string line = record.dump();
    for (const auto& c : cases) EXPECT_EQ(std::string::npos, line.find(c.token)) << line;
    EXPECT_EQ(std::string::npos, line.find(kLinkToken)) << line;
  }
  EXPECT_FALSE(logs_.WithMessage("no available nodes found").empty());
}

// Only the token itself, byte for byte, opens a link: the column's padding
// collation would take "<token> " for "<token>", and a text that no issued
// token can be is refused before any lookup.
TEST_F(SubscriptionLinksTest, OnlyTheTokenItselfOpensTheLink) {
  SeedFixture();
  const std::string longest(64, 'L');
  NewSubscription(plan_, longest);
  const std::string token(kLinkToken);
  struct Case {
    std::string token;
    int status;
  };
  const Case cases[] = {
      {token, 200},
      {longest, 200},
      {token + "%20", 404},
      {token + "%20%20", 404},
      {token + "%09", 404},
      {"%20" + token, 404},
      {token + "%00", 404},
      {token.substr(0, 10) + "." + token.substr(11), 404},
      {token.substr(0, 10) + "+" + token.substr(11), 404},
      {longest + "L", 404},
  };
  for (const auto& c : cases) {
    for (const std::string suffix : {"", "/clash"}) {
      const auto r = Fetch("/s/" + c.token + suffix);
      EXPECT_EQ(c.status, r.status) << c.token << suffix << ": " << r.body;
      if (c.status == 404) {
        EXPECT_EQ(Refusal("not_found", "subscription not found"), r.body) << c.token << suffix;
      }
    }
  }
}

TEST_F(SubscriptionLinksTest, ModeSelectsOriginNodesOrCopies) {
  SeedFixture();
  // One enabled forward agent serving a system rule that targets the first
  // node, in the node's group.
  const auto agent = Insert(
      "INSERT INTO forward_agents (sid, name, token_hash, public_address, status, sort_order, created_at, "
      "updated_at) VALUES ('fa_link1', 'relay', 'h1', 'relay.example.net', 'enabled', 0, NOW(6), NOW(6))");
  long long first_node = Count("SELECT MIN(id) FROM nodes");
  long long group = Count("SELECT MIN(id) FROM resource_groups");
  Exec(
      "INSERT INTO forward_rules (sid, agent_id, rule_type, name, listen_port, target_node_id, protocol, status, "
      "group_ids, sort_order, created_at, updated_at) VALUES ('fr_link1', " +
      std::to_string(agent) + ", 'direct', 'Relay HK', 30001, " + std::to_string(first_node) +
      ", 'tcp', 'enabled', '[" + std::to_string(group) + "]', 0, NOW(6), NOW(6))");

  std::vector<std::string> documents;
  const auto names = [&](const std::string& query) {
    const auto r = Fetch("/s/" + std::string(kLinkToken) + "/clash" + query);
    std::vector<std::string> out;
    if (r.status != 200) return std::vector<std::string>{"status " + std::to_string(r.status)};
    documents.push_back(r.body);
    for (const auto& p : YAML::Load(r.body)["proxies"]) out.push_back(p["name"].as<std::string>());
    return out;
  };
  const std::vector<std::string> origin{"HK ss #1", "JP 2022", "US trojan", "SG vless",
                                        "DE vmess", "KR hy2",  "TW tuic"};
  std::vector<std::string> all = origin;
  all.push_back("Relay HK");
  EXPECT_EQ(origin, names("?mode=origin"));
  EXPECT_EQ(std::vector<std::string>{"Relay HK"}, names("?mode=forward"));
  EXPECT_EQ(all, names(""));
  EXPECT_EQ(all, names("?mode="));
  EXPECT_EQ(all, names("?mode=ALL"));  // any other text: both on a node plan
  ExpectClashSchemaValid(documents);
}

class SubscriptionLinkTemplatesTest : public SubscriptionLinksTest {
 protected:
  void WriteTemplates() override {
    std::ofstream(fs::path(templates_) / "custom.clash.yaml")
        << "port: 7890\nproxies:\n# {{PROXIES}}\nproxy-groups:\n  - name: all\n    type: select\n"
           "    proxies: [{{PROXY_NAMES}}]\n";
    std::ofstream(fs::path(templates_) / "custom.surge.conf") << "[General]\n";
  }
};

TEST_F(SubscriptionLinkTemplatesTest, TemplatesFromTheConfiguredDirectory) {
  SeedFixture();
  const auto clash = Fetch("/s/" + std::string(kLinkToken) + "/clash");
  ASSERT_EQ(200, clash.status) << clash.body;
  const YAML::Node doc = YAML::Load(clash.body);
  EXPECT_EQ(7890, doc["port"].as<int>());
  ASSERT_EQ(7u, doc["proxies"].size()) << clash.body;
  EXPECT_EQ(7u, doc["proxy-groups"][0]["proxies"].size()) << clash.body;
  ExpectClashSchemaValid(clash.body);
  EXPECT_EQ("[General]\n", Fetch("/s/" + std::string(kLinkToken) + "/surge").body);
}

TEST_F(SubscriptionLinkTemplatesTest, HostileNamesSurviveTheTemplate) { ExpectHostileNamesSurvive(true); }

TEST_F(SubscriptionLinksTest, LinksShareTheRateLimit) {
  int refused_at = 0;
  for (int i = 1; i <= 101 && refused_at == 0; ++i) {
    const auto r = Fetch(i % 2 ? "/s/unknown-token" : "/s/unknown-token/clash");
    if (r.status == 429) refused_at = i;
  }
  EXPECT_EQ(101, refused_at);
  EXPECT_EQ(429, Fetch("/s/another").status);
}

// The usage header of the plain link shows the subscription's use in its
// current period as its quota counts it, each direction apart: what its
// nodes reported (through the staging and the hour buckets), not the
// forwarding traffic a node plan's quota leaves out.
class SubscriptionLinkUsageTest : public SubscriptionLinksTest {
 protected:
  // The traffic staging and hour buckets keep keys every process shares.
  void Configure() override {
    SubscriptionLinksTest::Configure();
    cfg_.Redis = ScratchRedisConfig();
  }

  std::string SIDOfRow(const std::string& table, std::uint64_t id) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    std::string sid;
    *conn << "SELECT sid FROM " + table + " WHERE id = " + std::to_string(id), soci::into(sid);
    return sid;
  }
};

TEST_F(SubscriptionLinkUsageTest, TheUsageHeaderShowsThePeriodsUseAsTheQuotaCountsIt) {
  const auto plan = NewPlan("node", "'{\"traffic_limit\": 10000000}'");
  const std::string node_token = "usage-node-agent-token";
  const auto node = NewNode({.name = "metered",
                             .groups = {NewGroup(plan)},
                             .token_hash = shared::utils::SHA256Hex(node_token),
                             .config_columns = "encryption_method",
                             .config_values = "'aes-128-gcm'"});
  const std::string token = "UsageLinkToken000000000000000000000000000000";
  const auto subscription = NewSubscription(plan, token);

  const auto report = SendRequest(
      server_->Port(), "POST", "/agents/" + SIDOfRow("nodes", node) + "/traffic",
      nlohmann::json::array(
          {{{"subscription_id", SIDOfRow("subscriptions", subscription)}, {"upload", 1234567}, {"download", 7654321}}})
          .dump(),
      {{"X-Node-Token", node_token}, {"Content-Type", "application/json"}});
  ASSERT_EQ(report.status, 200) << report.body;
  // What the buffer and the 120 s flush would do in their time.
  router_->services.SubscriptionTrafficBuffer->Flush();
  ASSERT_NO_THROW(router_->services.SubscriptionTrafficCache->FlushToDatabase(shared::Context::Background()));
  ProcessTraffic(infrastructure::cache::RedisClient::New(cfg_.Redis), QuietLogger())
      .buckets->Raise(shared::Context::Background(), subscription, "forward_rule", 1, 999, 999);

  const auto r = Fetch("/s/" + token);
  ASSERT_EQ(200, r.status) << r.body;
  const std::string usage = r.Header("Subscription-Userinfo");
  EXPECT_EQ(usage.rfind("upload=1234567; download=7654321; total=10000000; expire=", 0), 0u) << usage;
}

// The links' read model in the process that serves them: an answer it
// holds is byte for byte the uncached path's, and every change the stores
// announce is seen on the very next fetch.
class LinkReadModelTest : public SubscriptionLinksTest {
 protected:
  void Configure() override {
    SubscriptionLinksTest::Configure();
    // A Redis of its own: other tests' announcements on the shared one
    // would drop what these tests expect to be held.
    redis_ = std::make_unique<PrivateRedis>("link-model-redis");
    cfg_.Redis = redis_->Config();
  }
  void SeedAndListen() {
    SeedFixture();
    ASSERT_TRUE(Eventually([&] { return router_->services.Invalidation->Up(); }));
  }
  // The plain link's list decoded.
  static std::string Body(const std::string& path, const HttpResponse& r) {
    return path.empty() || path[0] == '?' ? shared::utils::Base64Decode(r.body) : r.body;
  }
  const shared::Context ctx_ = shared::Context::Background();
  std::unique_ptr<PrivateRedis> redis_;
};

TEST_F(LinkReadModelTest, EveryFormatIsServedFromMemoryByteForByte_UntilAChangeIsAnnounced) {
  SeedAndListen();
  const std::string link = "/s/" + std::string(kLinkToken);
  const std::string paths[] = {"", "/clash", "/surge", "/v2ray", "/sip008", "?mode=origin"};
  std::map<std::string, HttpResponse> uncached;
  for (const auto& p : paths) {
    uncached[p] = Fetch(link + p);
    ASSERT_EQ(200, uncached[p].status) << p << ": " << uncached[p].body;
  }
  // Written behind the read model's back: only an answer from memory still
  // shows the old name.
  ExecQuietly("UPDATE nodes SET name = 'renamed' WHERE name = 'HK ss #1'");
  for (const auto& p : paths) {
    const auto held = Fetch(link + p);
    ASSERT_EQ(200, held.status) << p;
    EXPECT_EQ(uncached[p].body, held.body) << p;
    EXPECT_EQ(uncached[p].Header("Content-Type"), held.Header("Content-Type")) << p;
    EXPECT_EQ(uncached[p].Header("Content-Disposition"), held.Header("Content-Disposition")) << p;
    EXPECT_EQ(uncached[p].Header("Subscription-Userinfo"), held.Header("Subscription-Userinfo")) << p;
  }
  EXPECT_GT(router_->delivery->Answers->Bytes(), 0u);
  // Any node change announced: the next fetch reads the stores again.
  router_->services.Invalidation->Publish(ctx_, {"node", {1}, "updated", ""});
  for (const auto& p : paths) {
    const auto fresh = Fetch(link + p);
    ASSERT_EQ(200, fresh.status) << p;
    EXPECT_NE(uncached[p].body, fresh.body) << p;
    EXPECT_NE(Body(p, fresh).find("renamed"), std::string::npos) << p;
  }
}

TEST_F(LinkReadModelTest, ChangesThroughTheStoresAreSeenOnTheVeryNextFetch) {
  SeedAndListen();
  auto& subscriptions = *router_->stores->Subscriptions;
  auto& nodes = *router_->stores->Nodes;
  const std::string link = "/s/" + std::string(kLinkToken);
  const auto fetch_twice = [&](const std::string& target) {
    Fetch(target);  // the second answer comes from memory
    return Fetch(target);
  };
  ASSERT_EQ(200, fetch_twice(link).status);

  auto sub = subscriptions.GetByID(ctx_, subscription_);
  sub->Suspend("read model test");
  subscriptions.Update(ctx_, *sub);
  auto r = Fetch(link);
  EXPECT_EQ(400, r.status);
  EXPECT_NE(r.body.find("subscription is suspended"), std::string::npos) << r.body;

  sub->Unsuspend();
  subscriptions.Update(ctx_, *sub);
  ASSERT_EQ(200, fetch_twice(link).status);

  // A node switched off leaves the list at once.
  const auto before = Body("", Fetch(link));
  ASSERT_NE(before.find("#US%20trojan"), std::string::npos) << before;
  long long us = 0;
  {
    shared::db::Conn conn = store_->DB()->Acquire(ctx_);
    *conn << "SELECT id FROM nodes WHERE name = 'US trojan'", soci::into(us);
  }
  auto node = nodes.GetByID(ctx_, static_cast<std::uint64_t>(us));
  node->Deactivate();
  nodes.Update(ctx_, *node);
  EXPECT_EQ(Body("", Fetch(link)).find("#US%20trojan"), std::string::npos);

  // A link reset refuses the old token and serves the new one.
  sub = subscriptions.GetByID(ctx_, subscription_);
  sub->ResetLinkToken();
  subscriptions.Update(ctx_, *sub);
  EXPECT_EQ(404, Fetch(link).status);
  const std::string renewed = "/s/" + sub->LinkToken();
  ASSERT_EQ(200, fetch_twice(renewed).status);

  subscriptions.Delete(ctx_, subscription_);
  EXPECT_EQ(404, Fetch(renewed).status);
}

TEST_F(LinkReadModelTest, AHeldAnswerExpiresWithTheClock) {
  SeedAndListen();
  const std::string link = "/s/" + std::string(kLinkToken) + "/clash";
  ASSERT_EQ(200, Fetch(link).status);
  ASSERT_EQ(200, Fetch(link).status);
  ManualClock clock(shared::db::FromDBTime("2031-05-01 00:00:00"));
  EXPECT_EQ(200, Fetch(link).status);  // the end date itself still passes
  clock.Advance(std::chrono::milliseconds(1));
  const auto r = Fetch(link);
  EXPECT_EQ(400, r.status);
  EXPECT_NE(r.body.find("subscription is expired"), std::string::npos) << r.body;
}

TEST_F(LinkReadModelTest, WhileTheChannelIsDownEveryFetchReadsTheStores) {
  SeedAndListen();
  const std::string link = "/s/" + std::string(kLinkToken) + "/sip008";
  ASSERT_EQ(200, Fetch(link).status);
  router_->delivery->Answers->OnChannelState(false);  // as the receiver reports a lost channel
  ExecQuietly("UPDATE nodes SET name = 'unannounced' WHERE name = 'HK ss #1'");
  EXPECT_NE(Fetch(link).body.find("unannounced"), std::string::npos);
  ExecQuietly("UPDATE nodes SET name = 'unannounced again' WHERE name = 'unannounced'");
  EXPECT_NE(Fetch(link).body.find("unannounced again"), std::string::npos);
  EXPECT_EQ(router_->delivery->Answers->Bytes(), 0u);
}

TEST_F(LinkReadModelTest, UnknownModeTextsShareOneAnswer) {
  SeedAndListen();
  const std::string link = "/s/" + std::string(kLinkToken) + "/clash?mode=";
  const auto first = Fetch(link + "first-unknown");
  ASSERT_EQ(200, first.status) << first.body;
  const std::size_t held = router_->delivery->Answers->Bytes();
  ASSERT_GT(held, 0u);
  // Behind the read model's back: an answer from memory shows the old name.
  ExecQuietly("UPDATE nodes SET name = 'renamed' WHERE name = 'HK ss #1'");
  for (const std::string mode : {"second-unknown", "ALL", "Origin", "%00", "x%20y"}) {
    const auto r = Fetch(link + mode);
    ASSERT_EQ(200, r.status) << mode;
    EXPECT_EQ(first.body, r.body) << mode;
  }
  EXPECT_EQ(held, router_->delivery->Answers->Bytes());
}

// A subscriber's first fetch takes the plan's records from what another
// subscriber's fetch read, and renders only its own part.
TEST_F(LinkReadModelTest, ASubscribersFirstFetchSharesThePlansRecords) {
  SeedAndListen();
  const std::string other = "SecondSubscriberOfTheSamePlan0123456789abc";
  NewSubscription(plan_, other);
  ASSERT_TRUE(Eventually([&] { return router_->services.Invalidation->Up(); }));
  ASSERT_EQ(200, Fetch("/s/" + std::string(kLinkToken) + "/sip008").status);
  ExecQuietly("UPDATE nodes SET name = 'renamed' WHERE name = 'HK ss #1'");
  const auto r = Fetch("/s/" + other + "/sip008");
  ASSERT_EQ(200, r.status) << r.body;
  EXPECT_NE(r.body.find("HK ss #1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(CredentialOf(other)), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(CredentialOf(kLinkToken)), std::string::npos) << r.body;
  // A change of the subscription alone keeps the plan's records; any other
  // change drops them (told to the read model as the channel would).
  router_->delivery->Answers->OnInvalidation({"subscription", {subscription_}, "updated", ""});
  EXPECT_NE(Fetch("/s/" + std::string(kLinkToken) + "/sip008").body.find("HK ss #1"), std::string::npos);
  router_->delivery->Answers->OnInvalidation({"node", {1}, "updated", ""});
  EXPECT_NE(Fetch("/s/" + other + "/sip008").body.find("renamed"), std::string::npos);
}

// Whatever the read model holds or shares, every answer is the uncached
// path's: each format and mode class, on node, hybrid and forward plans,
// for subscribers of one plan with forward rules of their own. The table
// is larger than one address's rate limit, so each fetch comes through
// the loopback proxy from an address of its own.
class LinkReadModelTableTest : public LinkReadModelTest {
 protected:
  void Configure() override {
    LinkReadModelTest::Configure();
    cfg_.Server.TrustedProxies = {"127.0.0.1"};
  }
  HttpResponse FetchFromAnywhere(const std::string& target) {
    ++clients_;
    const std::string address = "198.18." + std::to_string(clients_ / 250) + "." + std::to_string(clients_ % 250 + 1);
    return SendRequest(server_->Port(), "GET", target, {}, {{"X-Forwarded-For", address}});
  }
  int clients_ = 0;
};

TEST_F(LinkReadModelTableTest, HeldAndSharedAnswersAreTheUncachedPathsBytes) {
  SeedFixture();
  const long long first_node = Count("SELECT MIN(id) FROM nodes");
  const long long trojan_node = Count("SELECT id FROM nodes WHERE name = 'US trojan'");
  const long long group = Count("SELECT MIN(id) FROM resource_groups");
  const auto agent = Insert(
      "INSERT INTO forward_agents (sid, name, token_hash, public_address, status, sort_order, created_at, "
      "updated_at) VALUES ('fa_same1', 'relay', 'h1', 'relay.example.net', 'enabled', 0, NOW(6), NOW(6))");
  const auto rule = [&](const std::string& sid, const std::string& name, int port, long long target,
                        const std::string& owner) {
    Exec(
        "INSERT INTO forward_rules (sid, agent_id, user_id, rule_type, name, listen_port, target_node_id, protocol, "
        "status, group_ids, sort_order, created_at, updated_at) VALUES (" +
        Q(sid) + ", " + std::to_string(agent) + ", " + owner + ", 'direct', " + Q(name) + ", " + std::to_string(port) +
        ", " + std::to_string(target) + ", 'tcp', 'enabled', " +
        (owner == "NULL" ? Q("[" + std::to_string(group) + "]") : std::string("NULL")) + ", 0, NOW(6), NOW(6))");
  };
  rule("fr_sys1", "Relay HK", 30001, first_node, "NULL");
  // Records whose entries splice the credential in other places: the 2022
  // ciphers' keys of both sizes, with and without a server key, and names
  // every format escapes its own way.
  NewNode({.name = "T\xC5\x8Dky\xC5\x8D \"128\" #1, a=b: c/d %20",
           .address = "tk.example.com",
           .port = 8390,
           .groups = {static_cast<std::uint64_t>(group)},
           .sort_order = 8,
           .config_columns = "encryption_method",
           .config_values = "'2022-blake3-aes-128-gcm'"});
  const auto keyless = NewNode({.name = "- 'chacha' [no server key]",
                                .address = "cc.example.com",
                                .port = 8391,
                                .groups = {static_cast<std::uint64_t>(group)},
                                .sort_order = 9,
                                .config_columns = "encryption_method",
                                .config_values = "'2022-blake3-chacha20-poly1305'"});
  Exec("UPDATE nodes SET token_hash = '' WHERE id = " + std::to_string(keyless));
  NewNode({.name = "FR vmess \xF0\x9F\x9A\x80 & ws",
           .protocol = "vmess",
           .address = "fr.example.com",
           .port = 8443,
           .groups = {static_cast<std::uint64_t>(group)},
           .sort_order = 10,
           .config_columns = "alter_id, security, transport_type, host, path, tls, sni",
           .config_values = "0, 'auto', 'ws', 'fr.example.com', '/v?ed=2048', 1, 'fr.example.com'"});
  // Two subscribers with rules of their own: the fixture's user and another.
  const auto second_user = Insert(
      "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES "
      "('usr_link2', 'links2@example.com', 'Second', 'user', 'active', 1)");
  rule("fr_own1", "Mine to HK", 30002, first_node, std::to_string(user_id_));
  rule("fr_own2", "Theirs to US", 30003, trojan_node, std::to_string(second_user));
  const auto subscribe = [&](std::uint64_t plan, std::uint64_t user, const std::string& token) {
    Exec(
        "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, "
        "start_date, end_date, current_period_start, current_period_end, created_at, updated_at) VALUES (" +
        Q("sub_" + token.substr(0, 12)) + ", " + Q(UUIDOf(token)) + ", " + Q(token) + ", " + std::to_string(user) +
        ", 'user', " + std::to_string(user) + ", " + std::to_string(plan) +
        ", 'active', DATE_SUB(NOW(6), INTERVAL 1 DAY), '2031-05-01 00:00:00', NOW(6), '2031-05-01 00:00:00', "
        "NOW(6), NOW(6))");
  };
  const auto hybrid = NewPlan("hybrid", "'{\"traffic_limit\": 1000}'");
  Exec("UPDATE nodes SET group_ids = JSON_ARRAY_APPEND(group_ids, '$', " + std::to_string(NewGroup(hybrid)) +
       ") WHERE name IN ('HK ss #1', 'US trojan')");
  const auto forward = NewPlan("forward");
  const std::vector<std::string> tokens = {
      kLinkToken,
      "NodePlanSecondSubscriber0123456789abcdefgh",
      "HybridPlanFirstSubscriber0123456789abcdefg",
      "HybridPlanSecondSubscriber0123456789abcdef",
      "ForwardPlanSubscriber0123456789abcdefghijk",
  };
  subscribe(plan_, second_user, tokens[1]);
  subscribe(hybrid, user_id_, tokens[2]);
  subscribe(hybrid, second_user, tokens[3]);
  subscribe(forward, user_id_, tokens[4]);
  ASSERT_TRUE(Eventually([&] { return router_->services.Invalidation->Up(); }));

  std::vector<std::string> targets;
  for (const auto& token : tokens) {
    for (const std::string format : {"", "/clash", "/surge", "/v2ray", "/sip008"}) {
      for (const std::string mode : {"", "?mode=origin", "?mode=forward", "?mode=all", "?mode=other"}) {
        targets.push_back("/s/" + token + format + mode);
      }
    }
  }
  // Twice with the read model: a fill (the plan's records shared from the
  // plan's first subscriber on), then the answer held.
  std::map<std::string, std::pair<HttpResponse, HttpResponse>> remembered;
  for (const auto& target : targets) remembered[target].first = FetchFromAnywhere(target);
  for (const auto& target : targets) remembered[target].second = FetchFromAnywhere(target);
  ASSERT_GT(router_->delivery->Answers->Bytes(), 0u);
  router_->delivery->Answers->OnChannelState(false);  // from here, every fetch reads the stores
  int served = 0;
  for (const auto& target : targets) {
    const auto uncached = FetchFromAnywhere(target);
    if (uncached.status == 200) ++served;
    for (const auto* r : {&remembered[target].first, &remembered[target].second}) {
      const bool held = r == &remembered[target].second;
      EXPECT_EQ(uncached.status, r->status) << target << (held ? " held" : " filled");
      EXPECT_EQ(uncached.body, r->body) << target << (held ? " held" : " filled");
      for (const char* header : {"Content-Type", "Content-Disposition", "Subscription-Userinfo"}) {
        EXPECT_EQ(uncached.Header(header), r->Header(header)) << target << " " << header;
      }
    }
  }
  // Most of the table answers; the few refusals (a forward plan's origin
  // list, v2ray without Shadowsocks) are compared all the same.
  EXPECT_GT(served, static_cast<int>(targets.size()) * 3 / 4);
}

}  // namespace
}  // namespace tavok::testing
