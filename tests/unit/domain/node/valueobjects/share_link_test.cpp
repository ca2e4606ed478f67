/*
 * Checks the share links that protocol configurations write, first against exact expected text and
 * then by reading them back through a URI parser. Exact text pins parameter order and escaping,
 * which clients and stored links may depend on; reading back shows that host, port, name and
 * credentials survive awkward characters. The VMess JSON form has its own test because its content
 * is base64. The last tests cover the factory that matches a protocol with its configuration, and
 * the plugin text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "internal/domain/node/valueobjects/protocol_config.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::domain::node::valueobjects {
namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One expected link. The name is printed on a mismatch, and make is run only when the case is
// compared.
struct LinkCase {
  std::string name;
  std::function<std::string()> make;
  std::string want;
};

// Two kinds of escaping meet in these links: a space becomes %20 in the credentials and the name,
// but + in query values. Parameters must come in the order shown, since the links are compared as
// plain text.
std::vector<LinkCase> UriLinkCases() {
  return {
      {"trojan tcp, remarks with space and slash",
       [] { return NewTrojanConfig("password123", "tcp", "", "", false, "").ToURI("1.2.3.4", 443, "HK 01/A"); },
       "trojan://password123@1.2.3.4:443?type=tcp&security=tls#HK%2001%2FA"},
      {"trojan ws on IPv6, every parameter, '#' and '&' in the name",
       [] {
         // Shows both escapes side by side: the password becomes p%40ss%20word%231, the path
         // %2Fws+path and the name Node%20%231%20%26%20Co. The IPv6 address gets brackets, without
         // which its colons would run into the port.
         return NewTrojanConfig("p@ss word#1", "ws", "cdn.example.com", "/ws path", true, "sni.example.com")
             .ToURI("2001:db8::1", 8443, "Node #1 & Co");
       },
       "trojan://p%40ss%20word%231@[2001:db8::1]:8443?type=ws&security=tls&allowInsecure=1&sni=sni.example.com"
       "&host=cdn.example.com&path=%2Fws+path#Node%20%231%20%26%20Co"},
      {"trojan grpc carries the host as serviceName, non-ASCII name",
       [] { return NewTrojanConfig("password123", "grpc", "svc", "", false, "").ToURI("example.com", 443, "東京"); },
       "trojan://password123@example.com:443?type=grpc&security=tls&serviceName=svc#%E6%9D%B1%E4%BA%AC"},
      {"vless reality over tcp: no allowInsecure",
       [] {
         // allowInsecure is set to true here on purpose: with reality it must not reach the link,
         // while the tls case below writes it.
         return NewVLESSConfig("tcp", "xtls-rprx-vision", "reality", "www.example.com", "chrome", true, "", "", "",
                               "PUBKEY", "ab12", "/spx")
             .ToURI(kUUID, "1.2.3.4", 443, "R");
       },
       std::string("vless://") + kUUID +
           "@1.2.3.4:443?type=tcp&security=reality&flow=xtls-rprx-vision&sni=www.example.com&fp=chrome&pbk=PUBKEY"
           "&sid=ab12&spx=%2Fspx#R"},
      {"vless tls ws: allowInsecure after sni and fp",
       [] {
         return NewVLESSConfig("ws", "", "tls", "sni.ex", "firefox", true, "h.ex", "/p", "", "", "", "")
             .ToURI(kUUID, "::1", 443, "a b");
       },
       std::string("vless://") + kUUID +
           "@[::1]:443?type=ws&security=tls&sni=sni.ex&fp=firefox&allowInsecure=1&host=h.ex&path=%2Fp#a%20b"},
      {"vless without security leaves the TLS settings out",
       [] {
         // With security none, the sni, fingerprint and allowInsecure given here are all dropped.
         // The empty name also drops the '#', so the link ends with the last parameter.
         return NewVLESSConfig("grpc", "", "none", "sni.ex", "chrome", true, "", "", "svc", "", "", "")
             .ToURI(kUUID, "1.2.3.4", 443, "");
       },
       std::string("vless://") + kUUID + "@1.2.3.4:443?type=grpc&security=none&serviceName=svc"},
      {"vmess standard form, default security, no tls",
       [] {
         // In this form the word security tells whether TLS is used, not which cipher is
         // configured. The cipher "auto" is left out altogether, and security=none here means TLS
         // is off.
         return NewVMessConfig(0, "auto", "tcp", "", "", "", false, "", false)
             .ToStandardURI("1.2.3.4", 443, kUUID, "HK 01/A");
       },
       std::string("vmess://") + kUUID + "@1.2.3.4:443?type=tcp&security=none#HK%2001%2FA"},
      {"vmess standard form, everything",
       [] {
         // A cipher other than auto travels as encryption and comes first, apart from
         // security=tls.
         return NewVMessConfig(0, "aes-128-gcm", "ws", "h.ex", "/p", "", true, "s.ex", true)
             .ToStandardURI("2001:db8::1", 443, kUUID, "X");
       },
       std::string("vmess://") + kUUID +
           "@[2001:db8::1]:443?encryption=aes-128-gcm&type=ws&security=tls&sni=s.ex&allowInsecure=1&host=h.ex"
           "&path=%2Fp#X"},
      {"hysteria2 with nothing optional has no query",
       [] {
         // The congestion control defaults to bbr inside the configuration, yet the link doesn't
         // mention it. With no parameter left, the '?' is dropped too.
         return NewHysteria2Config("password123", "", "", "", std::nullopt, std::nullopt, "", false, "")
             .ToURI("1.2.3.4", 443, "");
       },
       "hysteria2://password123@1.2.3.4:443"},
      {"hysteria2 with every parameter, bandwidth 0 written",
       [] {
         // An upload limit of 0 is written as up=0 because it was set; only an unset limit is left
         // out. The cubic congestion control doesn't appear in the link either.
         return NewHysteria2Config("pass word+1", "cubic", "salamander", "ob fs", 0, 100, "sni.ex", true, "chrome")
             .ToURI("example.com", 443, "a&b");
       },
       "hysteria2://pass%20word%2B1@example.com:443?sni=sni.ex&insecure=1&obfs=salamander&obfs-password=ob+fs"
       "&up=0&down=100&fp=chrome#a%26b"},
      {"hysteria2 obfuscation password without obfs is left out",
       [] {
         return NewHysteria2Config("password123", "bbr", "", "secret", std::nullopt, std::nullopt, "", false, "")
             .ToURI("1.2.3.4", 443, "H");
       },
       "hysteria2://password123@1.2.3.4:443#H"},
      {"tuic with every parameter on IPv6",
       [] { return NewTUICConfig("uuid-1", "pw:1", "", "", "h3,h3-29", "sni.ex", true, true).ToURI("::1", 443, "T"); },
       "tuic://uuid-1:pw%3A1@[::1]:443?congestion_control=bbr&udp_relay_mode=native&alpn=h3%2Ch3-29&sni=sni.ex"
       "&allow_insecure=1&disable_sni=1#T"},
      {"shadowsocks without plugin",
       [] {
         return ShadowsocksProtocolConfig(NewEncryptionConfig("aes-256-gcm"), nullptr)
             .ToSubscriptionURI("1.2.3.4", 8388, "secret", "HK 01");
       },
       "ss://YWVzLTI1Ni1nY206c2VjcmV0@1.2.3.4:8388#HK%2001"},
      {"shadowsocks 2022 on IPv6 with a plugin; name and plugin escaped",
       [] {
         // This password makes the base64 text contain a '_', which belongs to the URL-safe
         // alphabet only, and the expected text also keeps the '==' padding. Plugin options are
         // given with obfs-host first but come out sorted by key, obfs before obfs-host.
         return ShadowsocksProtocolConfig(
                    NewEncryptionConfig("2022-blake3-aes-128-gcm"),
                    NewPluginConfig("obfs-local", PluginOpts{{"obfs-host", "a.com"}, {"obfs", "http"}}))
             .ToSubscriptionURI("2001:db8::1", 8388, "k>?~", "A #1 & B");
       },
       "ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206az4_fg==@[2001:db8::1]:8388"
       "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.com#A%20%231%20%26%20B"},
      {"shadowsocks plugin without options keeps the separator",
       [] {
         // The ';' after the plugin name is written even when no option follows, and appears
         // escaped as %3B.
         return ShadowsocksProtocolConfig(NewEncryptionConfig("aes-256-gcm"), NewPluginConfig("v2ray-plugin", {}))
             .ToSubscriptionURI("1.2.3.4", 8388, "secret", "");
       },
       "ss://YWVzLTI1Ni1nY206c2VjcmV0@1.2.3.4:8388?plugin=v2ray-plugin%3B"},
  };
}

TEST(ShareLink, GoldenURILinks) {
  for (const LinkCase& c : UriLinkCases()) EXPECT_EQ(c.make(), c.want) << c.name;
}

// Every URI link must read back, through a strict URI parser, as the host,
// port and name it was made from, whatever the name holds.
TEST(ShareLink, URILinksParseBack) {
  // Each name has characters that could break a link: '#', '&' and '?' split a URI, '%' starts an
  // escape, and '+' would turn into a space if the fragment were decoded as a form.
  const std::vector<std::string> names{"plain", "with space", "a#b&c=d?e", "東京 01", "100%/x+y"};
  // The first text is what the caller passes, the second how it must stand in the URI. Only the
  // IPv6 address differs, by its brackets.
  const std::vector<std::pair<std::string, std::string>> hosts{
      {"1.2.3.4", "1.2.3.4"}, {"2001:db8::1", "[2001:db8::1]"}, {"example.com", "example.com"}};
  // The credentials hold characters that have a meaning in a URI: an unescaped '@' would end the
  // user part too early, and '#' would start the fragment.
  const auto trojan = NewTrojanConfig("pass word#@1", "ws", "h", "/p", false, "");
  const auto tuic = NewTUICConfig("u:1", "p@2", "", "", "", "", false, false);
  const ShadowsocksProtocolConfig ss(NewEncryptionConfig("aes-128-gcm"),
                                     NewPluginConfig("obfs-local", PluginOpts{{"obfs", "http"}}));
  for (const auto& [host, host_in_uri] : hosts) {
    for (const std::string& name : names) {
      const std::vector<std::string> links{
          trojan.ToURI(host, 8443, name),
          tuic.ToURI(host, 8443, name),
          ss.ToSubscriptionURI(host, 8443, "pw", name),
          NewVLESSConfig("tcp", "", "none", "", "", false, "", "", "", "", "", "").ToURI(kUUID, host, 8443, name),
          NewHysteria2Config("password123", "", "", "", std::nullopt, std::nullopt, "", false, "")
              .ToURI(host, 8443, name),
      };
      for (const std::string& link : links) {
        auto parsed = boost::urls::parse_uri(link);
        // Must stop the test, not just record a failure, because the lines below read from the
        // parsed result.
        ASSERT_TRUE(parsed.has_value()) << link;
        EXPECT_EQ(std::string(parsed->encoded_host_and_port()), host_in_uri + ":8443") << link;
        const std::string remarks = parsed->fragment();  // decoded as a URI component: "+" stays
        EXPECT_EQ(remarks, name) << link;
      }
      // The credentials read back as given (a url_view points into its text).
      const std::string trojan_link = trojan.ToURI(host, 8443, name);
      // The link is kept in a named string for as long as parsed is read. Parsing a temporary
      // would leave the view pointing at freed text.
      auto parsed = boost::urls::parse_uri(trojan_link);
      EXPECT_EQ(std::string(parsed->user()), "pass word#@1");
      // TUIC puts uuid and password on either side of a ':', so the colon inside "u:1" has to be
      // escaped. Left bare, the user would read back as "u" and the password would begin with "1".
      const std::string tuic_link = tuic.ToURI(host, 8443, name);
      parsed = boost::urls::parse_uri(tuic_link);
      EXPECT_EQ(std::string(parsed->user()), "u:1");
      EXPECT_EQ(std::string(parsed->password()), "p@2");
      const std::string ss_link = ss.ToSubscriptionURI(host, 8443, "pw", name);
      parsed = boost::urls::parse_uri(ss_link);
      // The plugin value has its own ';' and '='. They must come back as one parameter value, not
      // be cut into further parameters.
      EXPECT_EQ(std::string((*parsed->params().find("plugin")).value), "obfs-local;obfs=http");
    }
  }
}

TEST(ShareLink, VMessJSONLink) {
  // The want below is the complete base64 text, so key order, spacing and escapes in the JSON are
  // all fixed by it. Any reordering of the fields changes the link.
  const auto ws = NewVMessConfig(0, "auto", "ws", "cdn.example.com", "/ws", "", true, "sni.example.com", false);
  // "<", ">" and "&" in the name travel as \u escapes; the address stays bare
  // inside the JSON, IPv6 included.
  EXPECT_EQ(ws.ToURI("2001:db8::1", 443, kUUID, "<HK> 01 & Co"),
            "vmess://"
            "eyJ2IjoiMiIsInBzIjoiXHUwMDNjSEtcdTAwM2UgMDEgXHUwMDI2IENvIiwiYWRkIjoiMjAwMTpkYjg6OjEiLCJwb3J0IjoiNDQzIiwi"
            "aWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJhaWQiOiIwIiwic2N5IjoiYXV0byIsIm5ldCI6IndzIiwi"
            "dHlwZSI6Im5vbmUiLCJob3N0IjoiY2RuLmV4YW1wbGUuY29tIiwicGF0aCI6Ii93cyIsInRscyI6InRscyIsInNuaSI6InNuaS5leGFt"
            "cGxlLmNvbSIsImFscG4iOiIifQ==");

  // gRPC: the service name under "path", no host; TLS off drops the sni.
  const auto grpc = NewVMessConfig(4, "none", "grpc", "ignored", "", "svc", false, "sni.example.com", false);
  // The values are chosen so that wrong use shows: the host is "ignored", the path is empty while
  // the service name is set, and an sni is given with TLS off. Port and alterID must come out as
  // JSON strings, "8443" and "4", not as numbers.
  const std::string link = grpc.ToURI("example.com", 8443, "uuid-2", "東京");
  ASSERT_TRUE(link.starts_with("vmess://"));
  EXPECT_EQ(::tavok::shared::utils::Base64Decode(link.substr(8)),
            R"({"v":"2","ps":"東京","add":"example.com","port":"8443","id":"uuid-2","aid":"4","scy":"none",)"
            R"("net":"grpc","type":"none","host":"","path":"svc","tls":"","sni":"","alpn":""})");

  // Bytes that are not UTF-8 cannot stop the link from being written.
  const std::string broken = grpc.ToURI("example.com", 8443, "uuid-2", std::string("bad\xff"));
  EXPECT_NE(::tavok::shared::utils::Base64Decode(broken.substr(8)).find(R"("ps":"bad)"), std::string::npos);
}

// The factory takes any configuration through the common base type, so it has to check that the
// protocol and the actual configuration type belong together. The argument after the port is a
// credential whose use depends on the protocol: Shadowsocks takes it as its password.
TEST(ShareLink, Factory) {
  const ProtocolConfigFactory factory;
  const TrojanProtocolConfig trojan = NewTrojanProtocolConfig(NewTrojanConfig("password123", "tcp", "", "", false, ""));
  const ShadowsocksProtocolConfig ss(NewEncryptionConfig("aes-256-gcm"), nullptr);
  const VLESSProtocolConfig vless(NewVLESSConfig("tcp", "", "none", "", "", false, "", "", "", "", "", ""));

  EXPECT_EQ(factory.GenerateSubscriptionURI(Protocol::Shadowsocks(), ss, "1.2.3.4", 8388, "secret", "n"),
            "ss://YWVzLTI1Ni1nY206c2VjcmV0@1.2.3.4:8388#n");
  // Trojan takes its password from the configuration, VLESS the argument as
  // its UUID.
  EXPECT_EQ(factory.GenerateSubscriptionURI(Protocol::Trojan(), trojan, "1.2.3.4", 443, "ignored", ""),
            "trojan://password123@1.2.3.4:443?type=tcp&security=tls");
  EXPECT_EQ(factory.GenerateSubscriptionURI(Protocol::VLESS(), vless, "1.2.3.4", 443, "id-1", ""),
            "vless://id-1@1.2.3.4:443?type=tcp&security=none");

  // Holds a pointer because the configurations are of different types behind one base. The objects
  // are the locals above, which outlive the loop.
  struct Refusal {
    Protocol protocol;
    const ProtocolConfig* config;
    std::string message;
  };
  // Each pair but the last is a valid protocol with the configuration of another. The last has the
  // matching configuration but a capital letter in the protocol, so the protocol itself is what
  // gets refused.
  for (const Refusal& r : std::vector<Refusal>{
           {Protocol::Trojan(), &ss, "invalid config type for Trojan protocol"},
           {Protocol::Shadowsocks(), &trojan, "invalid config type for Shadowsocks protocol"},
           {Protocol::VMess(), &vless, "invalid config type for VMess protocol"},
           {Protocol::Hysteria2(), &vless, "invalid config type for Hysteria2 protocol"},
           {Protocol::TUIC(), &vless, "invalid config type for TUIC protocol"},
           {Protocol("Trojan"), &trojan, "invalid protocol: Trojan"},
       }) {
    try {
      (void)factory.GenerateSubscriptionURI(r.protocol, *r.config, "1.2.3.4", 443, "p", "");
      ADD_FAILURE() << r.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
}

// Options are joined sorted by key, whatever order they were given in: b=2, a=1 becomes a=1;b=2.
// This keeps a link the same each time it is generated. Absent options give an empty text.
TEST(ShareLink, PluginOptsAndWrapperText) {
  EXPECT_EQ(NewPluginConfig("p", PluginOpts{{"b", "2"}, {"a", "1"}})->ToPluginOpts(), "a=1;b=2");
  EXPECT_EQ(NewPluginConfig("p", std::nullopt)->ToPluginOpts(), "");
  EXPECT_EQ(ShadowsocksProtocolConfig(NewEncryptionConfig("aes-256-gcm"), nullptr).String(), "method=aes-256-gcm");
  // The wrapper's text names the plugin only when there is one; a null plugin, as above, adds
  // nothing.
  EXPECT_EQ(ShadowsocksProtocolConfig(NewEncryptionConfig("aes-256-gcm"), NewPluginConfig("obfs-local", {})).String(),
            "method=aes-256-gcm, plugin=obfs-local");
}

}  // namespace
}  // namespace tavok::domain::node::valueobjects
