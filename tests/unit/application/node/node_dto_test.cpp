#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/node/dto/node_dto.hpp"
#include "internal/application/node/usecases/install_command.hpp"
#include "internal/application/node/usecases/node_query_use_cases.hpp"
#include "tests/support/errors.hpp"

namespace tavok::testing {
namespace {

namespace dto = application::node::dto;
namespace vo = domain::node::valueobjects;
using nlohmann::json;
using std::chrono::seconds;

const shared::Instant kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{12};

domain::node::NodeRecord Record(const std::string& protocol) {
  domain::node::NodeRecord r;
  r.ID = 7;
  r.SID = "node_abcdefghijkl";
  r.Name = "n";
  r.ServerAddress = vo::NewServerAddress("1.2.3.4");
  r.AgentPort = 443;
  r.Protocol = vo::Protocol(protocol);
  r.Status = vo::NodeStatus::Active();
  r.TokenHash = "hash";
  r.APIToken = "node_secret";
  r.Version = 3;
  r.CreatedAt = kNow - std::chrono::hours{1};
  r.UpdatedAt = kNow - std::chrono::milliseconds{1500};
  return r;
}

json Admin(const domain::node::NodeRecord& r) {
  return json::parse(dto::ToJSON(*dto::ToNodeDTO(domain::node::ReconstructNode(r), kNow)).dump());
}
json Owner(const domain::node::NodeRecord& r) {
  return json::parse(dto::ToJSON(*dto::ToUserNodeDTO(domain::node::ReconstructNode(r), kNow)).dump());
}

TEST(NodeDTOTest, OnlineMeansSeenLessThanFiveMinutesAgo) {
  auto r = Record("trojan");
  EXPECT_FALSE(Admin(r)["is_online"]);
  EXPECT_FALSE(Admin(r).contains("last_seen_at"));
  r.LastSeenAt = kNow - seconds{299};
  EXPECT_TRUE(Admin(r)["is_online"]);
  EXPECT_EQ(Admin(r)["last_seen_at"], "2025-03-01T11:55:01Z");
  r.LastSeenAt = kNow - seconds{300};
  EXPECT_FALSE(Owner(r)["is_online"]);
}

TEST(NodeDTOTest, KeysFollowTheOmissionRulesOfEachProtocol) {
  auto ss = Record("shadowsocks");
  ss.EncryptionConfig = vo::NewEncryptionConfig("aes-256-gcm");
  json a = Admin(ss);
  EXPECT_FALSE(a.contains("plugin"));
  EXPECT_FALSE(a.contains("plugin_opts"));
  EXPECT_EQ(a["encryption_method"], "aes-256-gcm");
  EXPECT_EQ(Owner(ss)["encryption_method"], "aes-256-gcm");
  ss.PluginConfig = vo::NewPluginConfig("obfs-local", vo::PluginOpts{{"obfs", "http"}, {"host", "a.com"}});
  EXPECT_EQ(Admin(ss)["plugin_opts"].dump(), R"({"host":"a.com","obfs":"http"})");

  auto trojan = Record("trojan");
  trojan.TrojanConfig = vo::NewTrojanConfig("placeholder", "tcp", "", "", false, "");
  a = Admin(trojan);
  EXPECT_EQ(a["encryption_method"], "");
  EXPECT_FALSE(Owner(trojan).contains("encryption_method"));
  EXPECT_FALSE(a.contains("allow_insecure"));
  for (const auto& [key, _] : a.items()) {
    EXPECT_TRUE(key.rfind("vless_", 0) && key.rfind("vmess_", 0) && key.rfind("tuic_", 0) && key.rfind("hysteria2_", 0))
        << key;
  }
  trojan.TrojanConfig = vo::NewTrojanConfig("placeholder", "tcp", "", "", true, "");
  EXPECT_TRUE(Admin(trojan)["allow_insecure"]);

  auto hy = Record("hysteria2");
  hy.Hysteria2Config = vo::NewHysteria2Config("placeholder", "bbr", "", "", 0, std::nullopt, "", false, "");
  a = Admin(hy);
  EXPECT_EQ(a["hysteria2_up_mbps"], 0);
  EXPECT_FALSE(a.contains("hysteria2_down_mbps"));

  auto vmess = Record("vmess");
  vmess.VMessConfig = vo::NewVMessConfig(0, "auto", "tcp", "", "", "", false, "", false);
  EXPECT_FALSE(Admin(vmess).contains("vmess_alter_id"));
}

TEST(NodeDTOTest, AdministratorViewCarriesMetadataTheOwnerViewLeavesOut) {
  auto r = Record("trojan");
  r.Metadata = vo::NewNodeMetadata("jp", {"fast"}, "d");
  r.SortOrder = 4;
  r.Status = vo::NodeStatus::Maintenance();
  r.MaintenanceReason = "disk";
  auto route = vo::NewRouteConfig("direct");
  route.AddRule(vo::NewRouteRule("block").WithDomainSuffix({"ads.example"}));
  r.RouteConfig = route;
  const json a = Admin(r);
  EXPECT_EQ(a["region"], "jp");
  EXPECT_EQ(a["tags"], json::array({"fast"}));
  EXPECT_EQ(a["maintenance_reason"], "disk");
  const auto ordered = dto::ToJSON(*dto::ToNodeDTO(domain::node::ReconstructNode(r), kNow));
  EXPECT_EQ(ordered["route"].dump(),
            R"({"rules":[{"domain_suffix":["ads.example"],"outbound":"block"}],"final":"direct"})");
  EXPECT_EQ(a["updated_at"], "2025-03-01T11:59:58.5Z");
  EXPECT_FALSE(a.contains("custom_fields"));
  const json o = Owner(r);
  for (const char* key : {"version", "region", "tags", "sort_order", "maintenance_reason", "route", "has_update"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  for (const json& view : {a, o}) {
    const std::string text = view.dump();
    EXPECT_EQ(text.find("node_secret"), std::string::npos);
    EXPECT_EQ(text.find("hash"), std::string::npos);
  }
  r.RouteConfig.reset();
  EXPECT_FALSE(Admin(r).contains("route"));
}

TEST(NodeListPagingTest, LimitsAndOffsetsAreNormalised) {
  struct Case {
    int limit, offset, want_limit, want_offset, want_page;
  };
  for (const Case& c :
       std::vector<Case>{{0, 0, 20, 0, 1}, {500, 0, 100, 0, 1}, {20, -5, 20, 0, 1}, {20, 30, 20, 30, 2}}) {
    const auto p = application::node::NormalizePaging(c.limit, c.offset);
    EXPECT_EQ(p.Limit, c.want_limit);
    EXPECT_EQ(p.Offset, c.want_offset);
    EXPECT_EQ(p.Page, c.want_page) << c.limit << " " << c.offset;
  }
}

// What bash makes of a quoted word: its single argument, read back.
std::string ThroughBash(const std::string& word) {
  const std::string cmd = "bash -c 'printf %s \"$1\"' _ " + application::node::ShellQuote(word);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<no shell>";
  std::array<char, 256> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(InstallCommandTest, QuotedValuesReachTheShellAsOneLiteralWord) {
  for (const std::string hostile : {"plain", "a b", "x';touch /tmp/pwned;'", "$(id)", "`id`", "a\nb", "\\'\"", "*"}) {
    EXPECT_EQ(ThroughBash(hostile), hostile);
  }
}

TEST(InstallCommandTest, APIURLMustBeAPlainHTTPURL) {
  for (const char* ok : {"https://api.example.com", "http://10.0.0.1:8080/api", "HTTPS://A.example/x%20y"}) {
    EXPECT_EQ(ErrorText([&] { application::node::ValidateAPIURL(ok); }, ""), "") << ok;
  }
  for (const char* bad : {"", "api.example.com", "https://", "https:///x", "https://a b", "https://a;b", "https://a|b",
                          "https://a$(b)", "https://a&b", "javascript:alert(1)", "https://a\nb"}) {
    EXPECT_NE(ErrorText([&] { application::node::ValidateAPIURL(bad); }, ""), "") << bad;
  }
}

}  // namespace
}  // namespace tavok::testing
