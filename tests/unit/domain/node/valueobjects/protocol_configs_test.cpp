/*
 * Exercises the constructors of the protocol configurations: which input they refuse and with what
 * exact message, which defaults they fill in, and how the results compare and print. Refused input
 * is listed as rows of a name, a deferred constructor call and the expected text, which one shared
 * helper runs and compares. Accepted input is then checked through getters, Equals and String. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/domain/node/valueobjects/protocol_config.hpp"

namespace tavok::domain::node::valueobjects {
namespace {

// One input that must be refused. The constructor call is wrapped in a function so that its
// exception is thrown inside ExpectRefusals, where it can be caught, and not while the table is
// being built.
struct Refusal {
  std::string name;
  std::function<void()> build;
  std::string message;
};

// Runs the rows in order and compares the whole message, so a change of wording or punctuation
// fails too. Failures here don't stop the loop: one wrong row is reported by name and the rest
// still run. Only exceptions derived from std::exception are compared.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// Constructing a Protocol from unknown or empty text doesn't throw; IsValid is what tells the
// difference. Matching is case-sensitive, so "Trojan" is neither valid nor taken for the trojan
// protocol.
TEST(ProtocolConfigs, Protocol) {
  for (const std::string& p : ValidProtocols()) EXPECT_TRUE(Protocol(p).IsValid()) << p;
  EXPECT_FALSE(Protocol("Trojan").IsValid());
  EXPECT_FALSE(Protocol("Trojan").IsTrojan());
  EXPECT_FALSE(Protocol("").IsValid());
  EXPECT_TRUE(Protocol::Hysteria2().IsHysteria2());
  EXPECT_TRUE(Protocol("tuic").Equals(Protocol::TUIC()));
}

TEST(ProtocolConfigs, EncryptionAndPlugin) {
  for (const std::string& m : ValidMethods()) EXPECT_EQ(NewEncryptionConfig(m).Method(), m);
  // The loop above would pass on a shortened list, so the size is pinned as well. Adding or
  // removing a method means changing this number.
  EXPECT_EQ(ValidMethods().size(), 15u);
  // The message ends with the text as given, so an empty method leaves it ending in a colon and a
  // space. Methods are not folded to lower case before the lookup.
  ExpectRefusals({
      {"empty method", [] { (void)NewEncryptionConfig(""); }, "unsupported encryption method: "},
      {"upper case", [] { (void)NewEncryptionConfig("AES-256-GCM"); }, "unsupported encryption method: AES-256-GCM"},
      {"empty plugin", [] { (void)NewPluginConfig("", PluginOpts{}); }, "plugin name cannot be empty"},
  });

  // Both option sets have one entry with an empty value and differ only in the key. A comparison
  // that looked up a missing key and took the result as empty would call them equal; this pair
  // catches that.
  const PluginConfigPtr empty_value = NewPluginConfig("obfs", PluginOpts{{"a", ""}});
  const PluginConfigPtr other_key = NewPluginConfig("obfs", PluginOpts{{"b", ""}});
  // Absent options read back as an empty set, so callers of Opts need no separate case for them.
  EXPECT_TRUE(NewPluginConfig("obfs", std::nullopt)->Opts().empty());
  EXPECT_FALSE(PluginConfigEquals(empty_value, other_key));
  EXPECT_TRUE(PluginConfigEquals(empty_value, NewPluginConfig("obfs", PluginOpts{{"a", ""}})));
  // Configurations are held by pointer and a plugin is optional: two nulls are equal, and a null
  // never equals a real plugin.
  EXPECT_TRUE(PluginConfigEquals(nullptr, nullptr));
  EXPECT_FALSE(PluginConfigEquals(empty_value, nullptr));
}

// The password limit is tested from just below, with 7 bytes, and the other rows use exactly 8, so
// they get past that check and fail on the transport rule they name. An empty transport is
// refused, not turned into tcp, and ws needs both a host and a path.
TEST(ProtocolConfigs, TrojanValidation) {
  ExpectRefusals({
      {"7-byte password", [] { (void)NewTrojanConfig("1234567", "tcp", "", "", false, ""); },
       "password must be at least 8 characters long"},
      {"empty transport", [] { (void)NewTrojanConfig("12345678", "", "", "", false, ""); },
       "unsupported transport protocol:  (must be tcp, ws, or grpc)"},
      {"unknown transport", [] { (void)NewTrojanConfig("12345678", "h2", "", "", false, ""); },
       "unsupported transport protocol: h2 (must be tcp, ws, or grpc)"},
      {"ws without host", [] { (void)NewTrojanConfig("12345678", "ws", "", "/p", false, ""); },
       "host is required for WebSocket transport"},
      {"ws without path", [] { (void)NewTrojanConfig("12345678", "ws", "h", "", false, ""); },
       "path is required for WebSocket transport"},
      {"grpc without host", [] { (void)NewTrojanConfig("12345678", "grpc", "", "", false, ""); },
       "host is required for gRPC transport"},
  });
  // Bytes, not characters: four two-byte characters are enough.
  EXPECT_NO_THROW((void)NewTrojanConfig("éééé", "tcp", "", "", false, ""));
  const TrojanConfig ws = NewTrojanConfig("12345678", "ws", "h.ex", "/p", true, "s.ex");
  EXPECT_EQ(ws.String(), "transport=ws, host=h.ex, path=/p, sni=s.ex, allowInsecure=true");
  // Empty text fields and a false allowInsecure are left out of the text, so a plain tcp
  // configuration prints its transport alone.
  EXPECT_EQ(NewTrojanConfig("12345678", "tcp", "", "", false, "").String(), "transport=tcp");
  EXPECT_TRUE(ws.Equals(NewTrojanConfig("12345678", "ws", "h.ex", "/p", true, "s.ex")));
  // The two differ only in the last password character. String doesn't print the password, so this
  // difference shows up only if Equals compares the password itself.
  EXPECT_FALSE(ws.Equals(NewTrojanConfig("12345679", "ws", "h.ex", "/p", true, "s.ex")));
}

TEST(ProtocolConfigs, VLESSValidation) {
  // Takes just the fields the rules below depend on and fixes the rest. The returned function must
  // capture by copy: the parameters are gone once build returns, well before ExpectRefusals makes
  // the call.
  auto build = [](std::string transport, std::string flow, std::string security, std::string host, std::string path,
                  std::string service, std::string pbk, std::string sid) {
    return [=] { (void)NewVLESSConfig(transport, flow, security, "", "", false, host, path, service, pbk, sid, ""); };
  };
  // An empty flow is allowed but an empty security is not, so "none" has to be spelled out. The
  // row for ws with reality holds two mistakes, a missing key and a missing host, and so pins
  // which one is reported first.
  ExpectRefusals({
      {"transport", build("quic", "", "none", "", "", "", "", ""),
       "unsupported transport type: quic (must be tcp, ws, grpc, or h2)"},
      {"empty security", build("tcp", "", "", "", "", "", "", ""),
       "unsupported security type:  (must be none, tls, or reality)"},
      {"flow", build("tcp", "xtls-rprx-direct", "tls", "", "", "", "", ""),
       "unsupported flow: xtls-rprx-direct (must be empty or xtls-rprx-vision)"},
      // The public key is reported before any transport rule.
      {"reality without key", build("ws", "", "reality", "", "", "", "", "sid"),
       "public_key is required for Reality security"},
      {"reality without short id", build("tcp", "", "reality", "", "", "", "pbk", ""),
       "short_id is required for Reality security"},
      {"ws without host", build("ws", "", "reality", "", "/p", "", "pbk", "sid"), "host is required for ws transport"},
      {"h2 without host", build("h2", "", "tls", "", "/p", "", "", ""), "host is required for h2 transport"},
      {"h2 without path", build("h2", "", "none", "h", "", "", "", ""), "path is required for h2 transport"},
      {"grpc without service", build("grpc", "", "none", "", "", "", "", ""),
       "service_name is required for gRPC transport"},
  });
  // Reality over tcp needs the public key and short id but no host or path. The text shows
  // allowInsecure=true here, although a share link for reality leaves that setting out.
  const VLESSConfig reality =
      NewVLESSConfig("tcp", "xtls-rprx-vision", "reality", "s", "chrome", true, "", "", "", "pbk", "sid", "/x");
  EXPECT_EQ(reality.String(),
            "transport=tcp, security=reality, flow=xtls-rprx-vision, sni=s, fingerprint=chrome, publicKey=pbk, "
            "shortID=sid, spiderX=/x, allowInsecure=true");
}

// Unlike the congestion control of Hysteria2, an empty security gets no default and is refused.
// The allowed transports differ from those of VLESS: h2 is refused here, while http and quic
// appear in the accepted list.
TEST(ProtocolConfigs, VMessValidation) {
  ExpectRefusals({
      {"negative alter id", [] { (void)NewVMessConfig(-1, "auto", "tcp", "", "", "", false, "", false); },
       "alterID must be non-negative, got -1"},
      {"empty security", [] { (void)NewVMessConfig(0, "", "tcp", "", "", "", false, "", false); },
       "unsupported security type:  (must be auto, aes-128-gcm, chacha20-poly1305, none, or zero)"},
      {"transport", [] { (void)NewVMessConfig(0, "auto", "h2", "", "", "", false, "", false); },
       "unsupported transport type: h2 (must be tcp, ws, grpc, http, or quic)"},
      {"ws without path", [] { (void)NewVMessConfig(0, "auto", "ws", "h", "", "", false, "", false); },
       "path is required for WebSocket transport"},
      {"http without path", [] { (void)NewVMessConfig(0, "auto", "http", "h", "", "", false, "", false); },
       "path is required for HTTP transport"},
      {"grpc without service", [] { (void)NewVMessConfig(0, "auto", "grpc", "", "", "", false, "", false); },
       "serviceName is required for gRPC transport"},
  });
  // The host is never required.
  const VMessConfig ws = NewVMessConfig(0, "auto", "ws", "", "/p", "", true, "s", false);
  // Security, alterID and tls are printed even at values such as 0, while the empty host and the
  // false allowInsecure are left out.
  EXPECT_EQ(ws.String(), "transport=ws, security=auto, alterID=0, tls=true, path=/p, sni=s");
}

TEST(ProtocolConfigs, Hysteria2Validation) {
  // Bandwidths are optional, so {} in the rows below means not set, which is different from 0. As
  // in the VLESS test, the values are captured by copy for a later call.
  auto build = [](std::string password, std::string cc, std::string obfs, std::string obfs_password,
                  std::optional<std::int64_t> up, std::optional<std::int64_t> down) {
    return [=] { (void)NewHysteria2Config(password, cc, obfs, obfs_password, up, down, "", false, ""); };
  };
  ExpectRefusals({
      {"short password", build("1234567", "", "", "", {}, {}), "password must be at least 8 characters long"},
      {"upper-case bbr", build("12345678", "BBR", "", "", {}, {}),
       "unsupported congestion control: BBR (must be cubic, bbr, or new_reno)"},
      {"capital obfs", build("12345678", "", "Salamander", "x", {}, {}),
       "unsupported obfs type: Salamander (must be salamander or empty)"},
      {"salamander without password", build("12345678", "", "salamander", "", {}, {}),
       "obfs_password is required when obfs is salamander"},
      {"negative up", build("12345678", "", "", "", -1, {}), "up_mbps must be non-negative"},
      {"negative down", build("12345678", "", "", "", {}, -1), "down_mbps must be non-negative"},
  });
  const Hysteria2Config unset = NewHysteria2Config("12345678", "", "", "held", {}, {}, "", false, "");
  EXPECT_EQ(unset.CongestionControl(), "bbr");
  EXPECT_EQ(unset.ObfsPassword(), "held");
  // An upload limit of 0 is a value of its own: it makes the configurations unequal and is printed
  // as up_mbps=0, where the unset one prints nothing.
  const Hysteria2Config zero = NewHysteria2Config("12345678", "", "", "held", 0, {}, "", false, "");
  EXPECT_FALSE(unset.Equals(zero));
  EXPECT_EQ(unset.String(), "congestion_control=bbr");
  EXPECT_EQ(zero.String(), "congestion_control=bbr, up_mbps=0");
}

// Here uuid and password only have to be non-empty: "u" and "p" are accepted below, with no UUID
// format check and no 8-byte minimum as for Trojan and Hysteria2.
TEST(ProtocolConfigs, TUICValidation) {
  ExpectRefusals({
      {"no uuid", [] { (void)NewTUICConfig("", "p", "", "", "", "", false, false); }, "uuid is required"},
      {"no password", [] { (void)NewTUICConfig("u", "", "", "", "", "", false, false); }, "password is required"},
      {"congestion", [] { (void)NewTUICConfig("u", "p", "reno", "", "", "", false, false); },
       "unsupported congestion control: reno (must be cubic, bbr, or new_reno)"},
      {"relay mode", [] { (void)NewTUICConfig("u", "p", "", "Quic", "", "", false, false); },
       "unsupported UDP relay mode: Quic (must be native or quic)"},
  });
  // The two empty strings in the middle stand for congestion control and relay mode and are filled
  // with bbr and native, so both show in the text though neither was given.
  const TUICConfig c = NewTUICConfig("u", "p", "", "", "h3", "s", true, true);
  EXPECT_EQ(c.CongestionControl(), "bbr");
  EXPECT_EQ(c.UDPRelayMode(), "native");
  EXPECT_EQ(c.String(),
            "congestion_control=bbr, udp_relay_mode=native, alpn=h3, sni=s, allow_insecure=true, disable_sni=true");
}

}  // namespace
}  // namespace tavok::domain::node::valueobjects
