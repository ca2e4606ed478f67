/*
 * Checks how a node is shown to administrators and to its owner, how list paging is normalised,
 * and how values for the install command are quoted and checked. The view tests start from Record,
 * add the settings of one protocol, and pass the result through ReconstructNode and a view to
 * JSON. Now is passed in as kNow, so the online flag does not depend on the real clock. RichViews
 * feeds the golden file comparison, where both ways of writing JSON must agree. The quoting test
 * runs a real shell, so it needs bash on the machine.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/node/dto/node_dto.hpp"
#include "internal/application/node/usecases/install_command.hpp"
#include "internal/application/node/usecases/node_query_use_cases.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/golden.hpp"

namespace tavok::testing {
namespace {

namespace dto = application::node::dto;
namespace vo = domain::node::valueobjects;
using nlohmann::json;
using std::chrono::seconds;

const shared::Instant kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{12};

// Gives a node with no protocol settings, no metadata and no last contact; each test fills in what
// it is about. The token and its hash are recognisable texts so that a test can search the output
// for them.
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

// Reading the text back into a plain json value sorts the keys, so a check through this helper
// says nothing about the order in which the view wrote them.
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
  // 299 seconds before noon is 11:55:01 and still online; at exactly 300 the node is offline. The
  // first bound is tried on the administrator's view and the second on the owner's.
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
  // The administrator's view keeps the key with an empty text for a protocol that has no method,
  // while the owner's view leaves the key out.
  EXPECT_EQ(a["encryption_method"], "");
  EXPECT_FALSE(Owner(trojan).contains("encryption_method"));
  EXPECT_FALSE(a.contains("allow_insecure"));
  for (const auto& [key, _] : a.items()) {
    // rfind with position 0 can match only at the start and returns 0 there, so a nonzero result
    // means the key lacks that prefix. One foreign prefix makes the whole condition false.
    EXPECT_TRUE(key.rfind("vless_", 0) && key.rfind("vmess_", 0) && key.rfind("tuic_", 0) && key.rfind("hysteria2_", 0))
        << key;
  }
  trojan.TrojanConfig = vo::NewTrojanConfig("placeholder", "tcp", "", "", true, "");
  EXPECT_TRUE(Admin(trojan)["allow_insecure"]);

  auto hy = Record("hysteria2");
  hy.Hysteria2Config = vo::NewHysteria2Config("placeholder", "bbr", "", "", 0, std::nullopt, "", false, "");
  a = Admin(hy);
  // A rate given as 0 is a value and is written; only the rate that was never given is left out.
  // The vmess alter id below differs: there 0 itself drops the key.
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
  // The order of keys matters here, so the view's own JSON is used: Admin would have sorted
  // "final" before "rules".
  const auto ordered = dto::ToJSON(*dto::ToNodeDTO(domain::node::ReconstructNode(r), kNow));
  EXPECT_EQ(ordered["route"].dump(),
            R"({"rules":[{"domain_suffix":["ads.example"],"outbound":"block"}],"final":"direct"})");
  // UpdatedAt lies 1.5 seconds before noon; the fraction is written without trailing zeros.
  EXPECT_EQ(a["updated_at"], "2025-03-01T11:59:58.5Z");
  EXPECT_FALSE(a.contains("custom_fields"));
  const json o = Owner(r);
  for (const char* key : {"version", "region", "tags", "sort_order", "maintenance_reason", "route", "has_update"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  // Searching the whole text finds a leaked token under whatever key it appears. It also covers
  // key names, so a new key containing "hash" would fail here.
  for (const json& view : {a, o}) {
    const std::string text = view.dump();
    EXPECT_EQ(text.find("node_secret"), std::string::npos);
    EXPECT_EQ(text.find("hash"), std::string::npos);
  }
  r.RouteConfig.reset();
  EXPECT_FALSE(Admin(r).contains("route"));
}

// Views of every protocol and of every kind of value a view holds (texts
// a page must not embed raw, bytes that are not UTF-8, whole and fractional
// and huge numbers, a route, live metrics, an owner), written as text
// straight and as a value: byte for byte the text in the golden file.
std::vector<dto::NodeDTO> RichViews() {
  std::vector<domain::node::NodeRecord> records;
  auto ss = Record("shadowsocks");
  // The byte ff cannot occur in UTF-8, and the angle brackets are the characters a page must not
  // embed raw.
  ss.Name = "bad\xff name <b>";
  ss.EncryptionConfig = vo::NewEncryptionConfig("2022-blake3-aes-128-gcm");
  ss.PluginConfig = vo::NewPluginConfig("obfs-local", vo::PluginOpts{{"obfs", "http"}, {"host", "a.com&b"}});
  ss.Metadata = vo::NewNodeMetadata("jp & co", {"fast", "<tag>"}, "d");
  ss.SubscriptionPort = 8443;
  ss.SortOrder = -2;
  ss.MuteNotification = true;
  ss.Status = vo::NodeStatus::Maintenance();
  // These three bytes are U+2028, a line separator: valid UTF-8, unlike the byte in the name
  // above.
  ss.MaintenanceReason = "disk\xe2\x80\xa8swap";
  auto route = vo::NewRouteConfig("proxy");
  route.AddRule(vo::NewRouteRule("block").WithDomainSuffix({"ads.example"}).WithPort({80, 443}));
  route.AddRule(vo::NewRouteRule("direct").WithIPIsPrivate(true).WithGeoIP({"cn"}));
  ss.RouteConfig = route;
  ss.LastSeenAt = kNow - std::chrono::milliseconds{61250};
  ss.AgentVersion = "v2.0.1";
  ss.Platform = "linux";
  ss.Arch = "amd64";
  records.push_back(ss);
  auto trojan = Record("trojan");
  trojan.TrojanConfig = vo::NewTrojanConfig("placeholder", "ws", "cdn.example", "/ws?ed=2048", true, "n.example");
  records.push_back(trojan);
  auto vless = Record("vless");
  vless.VLESSConfig = vo::NewVLESSConfig("tcp", "xtls-rprx-vision", "reality", "www.example", "chrome", true, "", "",
                                         "", "pubkey", "0123abcd", "/spider");
  records.push_back(vless);
  auto vmess = Record("vmess");
  vmess.VMessConfig = vo::NewVMessConfig(2, "auto", "ws", "h.example", "/vm", "", true, "s.example", false);
  records.push_back(vmess);
  auto hy = Record("hysteria2");
  hy.Hysteria2Config =
      vo::NewHysteria2Config("placeholder", "bbr", "salamander", "obfs-pass", 0, 100, "sni.example", false, "chrome");
  records.push_back(hy);
  auto tuic = Record("tuic");
  tuic.TUICConfig =
      vo::NewTUICConfig("placeholder-uuid", "placeholder", "cubic", "quic", "h3,spdy/3.1", "t.example", true, true);
  records.push_back(tuic);

  application::common::dto::SystemStatus status;
  status.CPUPercent = 12.5;
  status.MemoryPercent = 100.0;
  status.LoadAvg1 = 1e20;
  status.DiskPercent = 0.1;
  status.PSICPUSome = -3.25;
  status.CPUMHz = 2399.998;
  // The largest unsigned 64-bit number; a detour through double would round it.
  status.MemoryUsed = 18446744073709551615ULL;
  status.UptimeSeconds = -5;
  status.PublicIPv4 = "203.0.113.7";
  status.Platform = "linux";
  status.KernelVersion = "6.1<x>";
  // Ends in c3, which opens a two-byte character whose second byte never comes.
  status.CPUModelName = "Xeon\xe2\x80\xa8\xc3";
  status.UpdatedAt = 1700000000;

  std::vector<dto::NodeDTO> views;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto view = *dto::ToNodeDTO(domain::node::ReconstructNode(records[i]), kNow);
    // The order of the records matters: the first view gets the owner, groups and full metrics,
    // the second gets metrics left at their defaults, and the other four have none. Both the
    // golden file and the indexes 0 and 2 in the test below rely on it.
    if (i == 0) {
      view.HasUpdate = true;
      view.GroupIDs = {"rg_aaaaaaaaaaaa", "rg_bbbbbbbbbbbb"};
      view.Owner = dto::NodeOwnerDTO{"usr_cccccccccccc", "o@example.com", "O'Brien \"the\" owner"};
      view.SystemStatus = std::make_shared<const application::common::dto::SystemStatus>(status);
    }
    if (i == 1) view.SystemStatus = std::make_shared<const application::common::dto::SystemStatus>();
    views.push_back(std::move(view));
  }
  return views;
}

TEST(NodeDTOTest, ViewsAreWrittenByteForByteAsTextAndAsValues) {
  std::string as_values;
  std::string as_text;
  const auto views = RichViews();
  for (const auto& view : views) {
    // A plain dump() throws by default on text that is not UTF-8, which the first record holds.
    as_values += shared::utils::DumpJSON(dto::ToJSON(view)) + "\n";
    dto::AppendJSON(as_text, view);
    as_text += "\n";
  }
  for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    const auto owner = *dto::ToUserNodeDTO(views[i].Node, kNow);
    as_values += shared::utils::DumpJSON(dto::ToJSON(owner)) + "\n";
    dto::AppendJSON(as_text, owner);
    as_text += "\n";
  }
  // Agreement alone would miss a mistake made by both writers, so the golden file then fixes the
  // text itself.
  EXPECT_EQ(as_text, as_values);
  ExpectGolden(std::string(TAVOK_SOURCE_DIR) + "/tests/unit/application/node/golden/node_views.jsonl", as_values);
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
  // popen's own shell removes the quotes, and the inner bash prints what it received. The
  // underscore fills $0 so that the word lands in $1; had it split, only its first part would come
  // back.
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
  // The scheme may be in capitals, and a port, a path and percent escapes are accepted.
  for (const char* ok : {"https://api.example.com", "http://10.0.0.1:8080/api", "HTTPS://A.example/x%20y"}) {
    EXPECT_EQ(ErrorText([&] { application::node::ValidateAPIURL(ok); }, ""), "") << ok;
  }
  // Refused are a missing scheme or host, another scheme, and blanks, line breaks or characters
  // with a meaning to the shell.
  for (const char* bad : {"", "api.example.com", "https://", "https:///x", "https://a b", "https://a;b", "https://a|b",
                          "https://a$(b)", "https://a&b", "javascript:alert(1)", "https://a\nb"}) {
    EXPECT_NE(ErrorText([&] { application::node::ValidateAPIURL(bad); }, ""), "") << bad;
  }
}

}  // namespace
}  // namespace tavok::testing
