// The configuration record a node agent runs its proxy from: what each
// protocol fills, the outbounds of referenced nodes, and the routing form.
#include "internal/application/node/dto/node_config_dto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/node/server_credentials.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/errors.hpp"

namespace tavok::application::node {
namespace {

namespace dn = domain::node;
namespace vo = domain::node::valueobjects;

// Each `ConfigOf` call uses these same labels. The assertions never compare a value made from
// them: the server key is checked by its length alone, and the trojan password of the whole-record
// test comes from that test's own callback.
const dn::NodeServerCredentials kCredentials({"trojan-server-label-22", "ss-server-label-18", "ss2022-label-17"});

// Records built here share ID, name, address and agent port, so nodes within one test are told
// apart by their SID. No subscription port and no protocol configuration is set; a test adds what
// its case needs, and some rely on the gap.
dn::NodeRecord Record(vo::Protocol protocol, std::string sid = "node_AAAAAAAAAAAA") {
  dn::NodeRecord r;
  r.ID = 7;
  r.SID = std::move(sid);
  r.Name = "edge";
  r.ServerAddress = vo::NewServerAddress("edge.example.com");
  r.AgentPort = 8443;
  r.Protocol = std::move(protocol);
  r.Status = vo::NodeStatus::Active();
  r.TokenHash = shared::utils::SHA256Hex("token");
  return r;
}

// The plugin stays unset, so a test that wants one fills `PluginConfig` on the returned record.
dn::NodeRecord Shadowsocks(const std::string& method) {
  auto r = Record(vo::Protocol::Shadowsocks());
  r.EncryptionConfig = vo::NewEncryptionConfig(method);
  return r;
}

// Takes the record by value, so a test can change its own copy and convert it again. The ordered
// JSON type keeps keys in the order they were written, which the byte-for-byte comparison of the
// whole record depends on.
nlohmann::ordered_json ConfigOf(dn::NodeRecord r, std::vector<dn::NodePtr> referenced = {},
                                const ServerPasswordFunc& password = nullptr) {
  const auto node = dn::ReconstructNode(std::move(r));
  return ToJSON(*ToNodeConfigResponse(node.get(), referenced, password, kCredentials));
}

TEST(NodeConfigResponseTest, ShadowsocksCarriesItsMethodAndTheServerKeyOfTheTwentyTwentyTwoMethods) {
  struct Case {
    std::string method;
    // Length of the key as text: base64 turns 16 bytes into 24 characters (six groups of four) and
    // 32 bytes into 44 (eleven groups).
    std::size_t key_length;  // 0: no server_key
  };
  for (const auto& c : std::vector<Case>{{"aes-256-gcm", 0},
                                         {"2022-blake3-aes-128-gcm", 24},
                                         {"2022-blake3-aes-256-gcm", 44},
                                         {"2022-blake3-chacha20-poly1305", 44}}) {
    const auto j = ConfigOf(Shadowsocks(c.method));
    EXPECT_EQ(j.at("encryption_method"), c.method);
    // A missing key counts as length 0, so one comparison serves methods with and without a server
    // key; calling `at` on the missing key would throw instead.
    EXPECT_EQ(j.contains("server_key") ? j.at("server_key").get<std::string>().size() : 0u, c.key_length) << c.method;
    EXPECT_EQ(j.at("transport_protocol"), "tcp");
  }
}

// The record names the plugin the links tell clients to run, with its
// options as the links write them, so that the agent runs the server side
// of the same plugin; simple-obfs under either of its names is read like
// "obfs" for the host. (A node without a plugin keeps the bytes it had:
// WritesTheWholeRecordWithItsOutbounds.)
TEST(NodeConfigResponseTest, ShadowsocksPluginsAreCarriedAndSwitchToWebsocketOnlyForTheirWebsocketMode) {
  struct Case {
    std::string plugin;
    vo::PluginOpts opts;
    // The expected option string lists its keys alphabetically, whatever order the case gives them
    // in: mode, host, path comes out as host, mode, path.
    std::string transport, host, path, plugin_opts;
  };
  // Near misses matter as much as hits here: `obfs-host` travels in the options but does not fill
  // the host, v2ray-plugin in quic mode stays on tcp, and an unknown plugin in websocket mode
  // changes neither transport nor host.
  for (const auto& c : std::vector<Case>{
           {"v2ray-plugin",
            {{"mode", "websocket"}, {"host", "cdn.example.com"}, {"path", "/ws"}},
            "ws",
            "cdn.example.com",
            "/ws",
            "host=cdn.example.com;mode=websocket;path=/ws"},
           {"obfs", {{"mode", "tls"}, {"host", "h"}}, "tcp", "h", "", "host=h;mode=tls"},
           {"obfs-local", {{"obfs", "http"}, {"host", "h"}}, "tcp", "h", "", "host=h;obfs=http"},
           {"simple-obfs", {{"obfs", "tls"}, {"path", "/p"}}, "tcp", "", "/p", "obfs=tls;path=/p"},
           {"obfs-local",
            {{"obfs", "http"}, {"obfs-host", "www.example.com"}},
            "tcp",
            "",
            "",
            "obfs=http;obfs-host=www.example.com"},
           {"obfs-local", {}, "tcp", "", "", ""},
           {"v2ray-plugin", {{"mode", "quic"}}, "tcp", "", "", "mode=quic"},
           {"other-plugin", {{"mode", "websocket"}, {"host", "h"}}, "tcp", "", "", "host=h;mode=websocket"},
       }) {
    SCOPED_TRACE(c.plugin + " " + c.plugin_opts);
    auto r = Shadowsocks("aes-128-gcm");
    r.PluginConfig = vo::NewPluginConfig(c.plugin, c.opts);
    const auto j = ConfigOf(r);
    EXPECT_EQ(j.at("plugin"), c.plugin);
    EXPECT_EQ(j.value("plugin_opts", ""), c.plugin_opts);
    // The line above reads an absent key and an empty one alike. This one tells them apart: a
    // plugin without options must leave the key out.
    EXPECT_EQ(j.contains("plugin_opts"), !c.plugin_opts.empty());
    EXPECT_EQ(j.at("transport_protocol"), c.transport);
    EXPECT_EQ(j.value("host", ""), c.host);
    EXPECT_EQ(j.value("path", ""), c.path);
  }
}

TEST(NodeConfigResponseTest, TheServerHostIsTheAddressElseThePublicIPv4NeverTheIPv6) {
  auto r = Shadowsocks("aes-256-gcm");
  // Clears the address that `Record` filled in, which would otherwise be the host reported.
  r.ServerAddress = vo::ServerAddress();
  r.PublicIPv6 = "2001:db8::1";
  // Reading with `at` also demands that the key is written even when there is no host to give.
  EXPECT_EQ(ConfigOf(r).at("server_host"), "");
  r.PublicIPv4 = "203.0.113.7";
  EXPECT_EQ(ConfigOf(r).at("server_host"), "203.0.113.7");
}

TEST(NodeConfigResponseTest, TransportsFillHostPathOrServiceNameByProtocol) {
  auto trojan = Record(vo::Protocol::Trojan());
  // The third argument depends on the transport: with grpc it comes out as the service name, while
  // the ws configuration in the whole-record test uses the same position for the host.
  trojan.TrojanConfig = vo::NewTrojanConfig("password123", "grpc", "svc", "", true, "sni.example.com");
  const auto t = ConfigOf(trojan);
  EXPECT_EQ(t.at("transport_protocol"), "grpc");
  EXPECT_EQ(t.at("service_name"), "svc");
  EXPECT_FALSE(t.contains("host"));
  EXPECT_EQ(t.at("sni"), "sni.example.com");
  EXPECT_EQ(t.at("allow_insecure"), true);

  auto vless = Record(vo::Protocol::VLESS());
  // Unlike trojan, VLESS has separate arguments for host, path and service name, so the h2 values
  // go in the seventh and eighth places.
  vless.VLESSConfig =
      vo::NewVLESSConfig("h2", "", "tls", "v.example.com", "chrome", false, "h2.example.com", "/h2", "", "", "", "");
  const auto v = ConfigOf(vless);
  EXPECT_EQ(v.at("transport_protocol"), "h2");
  EXPECT_EQ(v.at("host"), "h2.example.com");
  EXPECT_EQ(v.at("path"), "/h2");
  EXPECT_EQ(v.at("vless_security"), "tls");
  EXPECT_EQ(v.at("vless_fingerprint"), "chrome");

  // These records have no protocol configuration, and then the transport falls back to tcp.
  // Hysteria2 reports quic below, once its configuration is set.
  for (auto protocol : {vo::Protocol::Hysteria2(), vo::Protocol::TUIC()}) {
    EXPECT_EQ(ConfigOf(Record(protocol)).at("transport_protocol"), "tcp") << protocol.String();
  }
  auto hy = Record(vo::Protocol::Hysteria2());
  // The 0 and the `nullopt` are the up and down rates. They differ on purpose, to show that a rate
  // of zero is kept while an unset one drops its key.
  hy.Hysteria2Config = vo::NewHysteria2Config("hy2-password", "", "", "", 0, std::nullopt, "", false, "");
  const auto h = ConfigOf(hy);
  EXPECT_EQ(h.at("transport_protocol"), "quic");
  EXPECT_EQ(h.at("hysteria2_up_mbps"), 0);  // set to 0 is shown
  EXPECT_FALSE(h.contains("hysteria2_down_mbps"));
}

// The whole record of a node that routes to two others, key for key: the
// referenced nodes appear with their subscription port and their own
// credentials, and the record itself with its agent port.
TEST(NodeConfigResponseTest, WritesTheWholeRecordWithItsOutbounds) {
  auto self = Shadowsocks("aes-256-gcm");
  // The final action names one node and the rule below names the other, so the route refers to
  // both outbounds.
  auto route = vo::NewRouteConfig("node_TTTTTTTTTTTT");
  route.AddRule(vo::NewRouteRule("node_RRRRRRRRRRRR").WithDomainSuffix({"example.org"}).WithPort({443}));
  self.RouteConfig = route;

  auto trojan = Record(vo::Protocol::Trojan(), "node_TTTTTTTTTTTT");
  // Only this node gets a subscription port, so its outbound shows 10443; the VLESS node has none
  // and its outbound falls back to the agent port, 8443.
  trojan.SubscriptionPort = 10443;
  trojan.TrojanConfig = vo::NewTrojanConfig("password123", "ws", "t.example.com", "/t", false, "t.example.com");
  auto reality = Record(vo::Protocol::VLESS(), "node_RRRRRRRRRRRR");
  reality.VLESSConfig = vo::NewVLESSConfig("grpc", "xtls-rprx-vision", "reality", "r.example.com", "", false, "", "",
                                           "grpc-svc", "PUBKEY", "ab12", "");
  // The expected outbounds stand in this order, trojan first, although the route's rule names the
  // VLESS node before the final action names the trojan one.
  const std::vector<dn::NodePtr> referenced = {dn::ReconstructNode(trojan), dn::ReconstructNode(reality)};
  // Supplies a credential for trojan nodes only, so the VLESS outbound below is expected without
  // any credential key.
  const auto j = ConfigOf(self, referenced, [](const dn::Node& n) {
    return n.Protocol().IsTrojan() ? std::string("trojan-server-password") : std::string();
  });

  // Compares the exact text, so key order counts and an added key fails the test. False and zero
  // settings are written in the record itself, whereas the trojan outbound's `tls` block does not
  // mention its false insecure flag.
  EXPECT_EQ(j.dump(),
            R"({"node_id":"node_AAAAAAAAAAAA","protocol":"shadowsocks","server_host":"edge.example.com",)"
            R"("server_port":8443,"encryption_method":"aes-256-gcm","transport_protocol":"tcp",)"
            R"("allow_insecure":false,"enable_vless":false,"enable_xtls":false,"speed_limit":0,"device_limit":0,)"
            R"("route":{"rules":[{"domain_suffix":["example.org"],"port":[443],"outbound":"node_RRRRRRRRRRRR"}],)"
            R"("final":"node_TTTTTTTTTTTT"},)"
            R"("outbounds":[{"type":"trojan","tag":"node_TTTTTTTTTTTT","server":"edge.example.com",)"
            R"("server_port":10443,"password":"trojan-server-password",)"
            R"("tls":{"enabled":true,"server_name":"t.example.com"},)"
            R"("transport":{"type":"ws","path":"/t","headers":{"Host":"t.example.com"}}},)"
            R"({"type":"vless","tag":"node_RRRRRRRRRRRR","server":"edge.example.com","server_port":8443,)"
            R"("tls":{"enabled":true,"server_name":"r.example.com",)"
            R"("reality":{"enabled":true,"public_key":"PUBKEY","short_id":"ab12"}},)"
            R"("transport":{"type":"grpc","service_name":"grpc-svc"},"flow":"xtls-rprx-vision"}]})");
}

TEST(NodeConfigResponseTest, ReferencedNodesWithoutTheirConfigurationKeepOnlyTheBasics) {
  auto trojan = Record(vo::Protocol::Trojan(), "node_TTTTTTTTTTTT");
  // The temporary node lives until the end of the full statement, so the raw pointer stays valid
  // while the outbound is built and written.
  const auto o = ToJSON(*ToOutboundDTO(dn::ReconstructNode(trojan).get(), "pw"));
  EXPECT_EQ(o.dump(), R"({"type":"trojan","tag":"node_TTTTTTTTTTTT","server":"edge.example.com","server_port":8443,)"
                      R"("password":"pw","tls":{"enabled":true}})");
  // The same credential argument lands under `uuid` for TUIC and under `password` for trojan.
  // Without configuration trojan still enables TLS, while TUIC gets no `tls` block.
  const auto tuic = ToJSON(*ToOutboundDTO(dn::ReconstructNode(Record(vo::Protocol::TUIC())).get(), "id"));
  EXPECT_EQ(tuic.dump(),
            R"({"type":"tuic","tag":"node_AAAAAAAAAAAA","server":"edge.example.com","server_port":8443,"uuid":"id"})");
}

// Ports are 64-bit so that out-of-range values reach the range check intact; in 16 bits, 70000
// would wrap to 4464 and pass as a valid port.
RouteRuleDTO Rule(std::string outbound, std::vector<std::int64_t> port = {},
                  std::vector<std::int64_t> source_port = {}) {
  RouteRuleDTO r;
  r.Outbound = std::move(outbound);
  r.Port = std::move(port);
  r.SourcePort = std::move(source_port);
  return r;
}

RouteConfigDTO Config(std::vector<RouteRuleDTO> rules, std::string final_action = "") {
  RouteConfigDTO c;
  c.Rules = std::move(rules);
  c.Final = std::move(final_action);
  return c;
}

TEST(RouteConfigDTOTest, ReadsTheJSONFormBackWithItsErrors) {
  // A default form still yields a configuration, one that goes direct and counts as empty, whereas
  // an absent form further down yields none.
  const auto empty = FromRouteConfigDTO(RouteConfigDTO{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->FinalAction().String(), "direct");
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_FALSE(FromRouteConfigDTO(std::nullopt).has_value());

  RouteConfigDTO ok = Config({Rule("node_x", {80, 65535})}, "proxy");
  ok.Rules[0].GeoIP = {"cn"};
  // Reads the form and writes it back: 65535 is the highest port accepted, and match lists left
  // empty, such as the source ports, do not appear in the output.
  const auto config = FromRouteConfigDTO(ok);
  ASSERT_EQ(config->RuleCount(), 1u);
  EXPECT_EQ(ToJSON(*ToRouteConfigDTO(config)).dump(),
            R"({"rules":[{"geoip":["cn"],"port":[80,65535],"outbound":"node_x"}],"final":"proxy"})");

  const auto error = [](RouteConfigDTO dto) { return testing::ErrorText([&] { FromRouteConfigDTO(dto); }); };
  // The prefix alone is refused, while `node_x` was accepted above: something must follow the
  // underscore.
  EXPECT_EQ(error(Config({}, "node_")),
            "invalid final action: invalid outbound type: node_ (must be 'direct', 'block', 'proxy', or node SID "
            "like 'node_xxx')");
  EXPECT_EQ(error(Config({Rule("direct", {0})})), "invalid rule at index 0: invalid port number: 0 (must be 1-65535)");
  // The first rule is valid, so the reported index of 1 shows that counting starts at zero and
  // that the failing rule is the one named.
  EXPECT_EQ(error(Config({Rule("direct"), Rule("block", {}, {70000})})),
            "invalid rule at index 1: invalid source port number: 70000 (must be 1-65535)");
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves its ending open.
  EXPECT_EQ(error(Config({Rule("elsewhere")}))
                .rfind("invalid rule at index 0: invalid outbound type: invalid outbound type: elsewhere", 0),
            0u);
}

}  // namespace
}  // namespace tavok::application::node
