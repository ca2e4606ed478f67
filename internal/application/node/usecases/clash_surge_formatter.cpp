#include "internal/application/node/usecases/clash_surge_formatter.hpp"

#include <cstdint>
#include <map>
#include <variant>

#include "internal/shared/utils/escape.hpp"

namespace tavok::application::node::usecases {

namespace {

namespace utils = ::tavok::shared::utils;

// A small ordered YAML tree, written by hand: Clash reads keys in any
// order, but the output is compared byte for byte, and every text goes
// through the one YAML scalar writer, which keeps any name a client's
// reader takes back unchanged.
struct Field;
struct Mapping {
  std::vector<Field> fields;
  Mapping& Add(std::string key, auto value);
};
using Value = std::variant<std::string, std::int64_t, bool, std::vector<std::string>, Mapping>;
struct Field {
  std::string key;
  Value value;
};
Mapping& Mapping::Add(std::string key, auto value) {
  fields.push_back(Field{std::move(key), Value(std::move(value))});
  return *this;
}

void Indent(std::string& out, std::size_t n) { out.append(n, ' '); }

// The fields of a block mapping, each on a line of its own at `indent`;
// the first line's indentation is already written when `first_inline`.
void EmitFields(std::string& out, const Mapping& m, std::size_t indent, bool first_inline) {
  bool first = true;
  for (const auto& field : m.fields) {
    if (!(first && first_inline)) Indent(out, indent);
    first = false;
    out += utils::YAMLScalar(field.key);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&field.value)) {
      out += ' ' + utils::YAMLScalar(*s) + '\n';
    } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
      out += ' ' + std::to_string(*i) + '\n';
    } else if (const auto* b = std::get_if<bool>(&field.value)) {
      out += *b ? " true\n" : " false\n";
    } else if (const auto* list = std::get_if<std::vector<std::string>>(&field.value)) {
      if (list->empty()) {
        out += " []\n";
        continue;
      }
      out.push_back('\n');
      for (const auto& item : *list) {
        Indent(out, indent + 2);
        out += "- " + utils::YAMLScalar(item) + '\n';
      }
    } else {
      const auto& inner = std::get<Mapping>(field.value);
      if (inner.fields.empty()) {
        out += " {}\n";
        continue;
      }
      out.push_back('\n');
      EmitFields(out, inner, indent + 2, false);
    }
  }
}

// A block sequence of mappings at `indent` ("[]" for none, on the caller's
// line).
std::string EmitSequence(const std::vector<Mapping>& entries, std::size_t indent) {
  if (entries.empty()) return "[]\n";
  std::string out;
  for (const auto& entry : entries) {
    Indent(out, indent);
    out += "- ";
    if (entry.fields.empty()) {
      out += "{}\n";
      continue;
    }
    EmitFields(out, entry, indent + 2, true);
  }
  return out;
}

// ws-opts: path, and the Host header when there is one.
Mapping WSOpts(const std::string& path, const std::string& host) {
  Mapping opts;
  if (!path.empty()) opts.Add("path", path);
  if (!host.empty()) opts.Add("headers", Mapping{}.Add("Host", host));
  return opts;
}

// h2-opts: the host list and the path.
Mapping H2Opts(const std::string& path, const std::string& host) {
  Mapping opts;
  if (!host.empty()) opts.Add("host", std::vector<std::string>{host});
  if (!path.empty()) opts.Add("path", path);
  return opts;
}

Mapping GRPCOpts(const std::string& service_name) {
  Mapping opts;
  if (!service_name.empty()) opts.Add("grpc-service-name", service_name);
  return opts;
}

Mapping Head(const dto::Node& node, std::string type) {
  Mapping m;
  m.Add("name", node.Name).Add("type", std::move(type)).Add("server", node.ServerAddress);
  m.Add("port", static_cast<std::int64_t>(node.SubscriptionPort));
  return m;
}

// Every entry below needs the subscriber's credential: without it no
// proxy of the list can connect, so a record without one gets no entry.

std::optional<Mapping> TrojanEntry(const dto::Node& node, std::string_view credential) {
  if (credential.empty()) return std::nullopt;
  Mapping m = Head(node, "trojan");
  m.Add("password", std::string(credential));
  m.Add("udp", true);
  if (!node.SNI.empty()) m.Add("sni", node.SNI);
  if (node.AllowInsecure) m.Add("skip-cert-verify", true);
  if (node.TransportProtocol == "ws") {
    m.Add("network", std::string("ws")).Add("ws-opts", WSOpts(node.Path, node.Host));
  } else if (node.TransportProtocol == "grpc") {
    m.Add("network", std::string("grpc")).Add("grpc-opts", GRPCOpts(node.Host));
  }
  return m;
}

std::optional<Mapping> VLESSEntry(const dto::Node& node, std::string_view credential) {
  const std::string uuid = SubscriberUUID(credential);
  if (!node.VLESSConfig || uuid.empty()) return std::nullopt;
  const auto& c = *node.VLESSConfig;
  Mapping m = Head(node, "vless");
  m.Add("udp", true);
  const bool tls = c.Security() == "tls" || c.Security() == "reality";
  if (tls && !c.SNI().empty()) m.Add("sni", c.SNI());
  if (c.AllowInsecure()) m.Add("skip-cert-verify", true);
  if (!c.TransportType().empty()) m.Add("network", c.TransportType());
  if (c.TransportType() == "ws") m.Add("ws-opts", WSOpts(c.Path(), c.Host()));
  if (c.TransportType() == "grpc") m.Add("grpc-opts", GRPCOpts(c.ServiceName()));
  if (c.TransportType() == "h2") m.Add("h2-opts", H2Opts(c.Path(), c.Host()));
  m.Add("uuid", uuid);
  if (!c.Flow().empty()) m.Add("flow", c.Flow());
  if (tls) m.Add("tls", true);
  if (tls && !c.Fingerprint().empty()) m.Add("client-fingerprint", c.Fingerprint());
  if (c.Security() == "reality") {
    Mapping reality;
    if (!c.PublicKey().empty()) reality.Add("public-key", c.PublicKey());
    if (!c.ShortID().empty()) reality.Add("short-id", c.ShortID());
    m.Add("reality-opts", std::move(reality));
  }
  return m;
}

// Clash's name for a VMess transport: the HTTP/2 transport ("http" here)
// is its "h2" ("http" there is HTTP/1.1 header camouflage, which an HTTP/2
// server refuses). Clash has no QUIC transport: nothing.
std::optional<std::string> ClashVMessNetwork(const std::string& transport) {
  if (transport == "http") return std::string("h2");
  if (transport == "quic") return std::nullopt;
  return transport;
}

std::optional<Mapping> VMessEntry(const dto::Node& node, std::string_view credential) {
  const std::string uuid = SubscriberUUID(credential);
  if (!node.VMessConfig || uuid.empty()) return std::nullopt;
  const auto& c = *node.VMessConfig;
  const auto network = ClashVMessNetwork(c.TransportType());
  if (!network) return std::nullopt;
  Mapping m = Head(node, "vmess");
  m.Add("cipher", c.Security().empty() ? std::string("auto") : c.Security());
  m.Add("udp", true);
  if (!c.SNI().empty()) m.Add("sni", c.SNI());
  if (c.AllowInsecure()) m.Add("skip-cert-verify", true);
  if (!network->empty()) m.Add("network", *network);
  if (*network == "ws") m.Add("ws-opts", WSOpts(c.Path(), c.Host()));
  if (*network == "grpc") m.Add("grpc-opts", GRPCOpts(c.ServiceName()));
  if (*network == "h2") m.Add("h2-opts", H2Opts(c.Path(), c.Host()));
  m.Add("uuid", uuid);
  if (c.TLS()) m.Add("tls", true);
  // Clash requires the key, 0 included.
  m.Add("alterId", c.AlterID());
  return m;
}

std::optional<Mapping> Hysteria2Entry(const dto::Node& node, std::string_view credential) {
  const auto config = SubscriberHysteria2(node, credential);
  if (!config) return std::nullopt;
  const auto& c = *config;
  Mapping m = Head(node, "hysteria2");
  m.Add("password", c.Password());
  if (!c.SNI().empty()) m.Add("sni", c.SNI());
  if (c.AllowInsecure()) m.Add("skip-cert-verify", true);
  if (!c.Fingerprint().empty()) m.Add("client-fingerprint", c.Fingerprint());
  if (!c.Obfs().empty()) {
    m.Add("obfs", c.Obfs());
    if (!c.ObfsPassword().empty()) m.Add("obfs-password", c.ObfsPassword());
  }
  if (c.UpMbps()) m.Add("up", std::to_string(*c.UpMbps()) + " Mbps");
  if (c.DownMbps()) m.Add("down", std::to_string(*c.DownMbps()) + " Mbps");
  return m;
}

std::optional<Mapping> TUICEntry(const dto::Node& node, std::string_view credential) {
  const auto config = SubscriberTUIC(node, credential);
  if (!config) return std::nullopt;
  const auto& c = *config;
  Mapping m = Head(node, "tuic");
  m.Add("password", c.Password());
  if (!c.SNI().empty()) m.Add("sni", c.SNI());
  if (c.AllowInsecure()) m.Add("skip-cert-verify", true);
  m.Add("uuid", c.UUID());
  if (!c.CongestionControl().empty()) m.Add("congestion-controller", c.CongestionControl());
  if (!c.UDPRelayMode().empty()) m.Add("udp-relay-mode", c.UDPRelayMode());
  auto alpn = SplitALPN(c.ALPN());
  if (!alpn.empty()) m.Add("alpn", std::move(alpn));
  if (c.DisableSNI()) m.Add("disable-sni", true);
  return m;
}

// A node's Shadowsocks plugin as Clash names and configures it: the
// simple-obfs client ("obfs-local") is Clash's "obfs" with its mode and
// host; v2ray-plugin keeps its name, with mode "websocket", its host, path
// and the "tls" flag. For any other plugin Clash has nothing.
struct ClashPlugin {
  std::string name;
  Mapping opts;
};
std::optional<ClashPlugin> ClashPluginOf(const dto::Node& node) {
  static const std::map<std::string, std::string> kNone;
  const auto& opts = node.PluginOpts ? *node.PluginOpts : kNone;
  const auto get = [&](const char* key) {
    const auto it = opts.find(key);
    return it == opts.end() ? std::optional<std::string>{} : std::optional<std::string>{it->second};
  };
  ClashPlugin out;
  if (node.Plugin == "obfs-local" || node.Plugin == "simple-obfs") {
    const auto mode = get("obfs");
    if (!mode || mode->empty()) return std::nullopt;
    out.name = "obfs";
    out.opts.Add("mode", *mode);
    if (const auto host = get("obfs-host"); host && !host->empty()) out.opts.Add("host", *host);
    return out;
  }
  if (node.Plugin == "v2ray-plugin") {
    // Clash runs v2ray-plugin over WebSocket only (its QUIC mode is not
    // there).
    const auto mode = get("mode");
    if (mode && !mode->empty() && *mode != "websocket") return std::nullopt;
    out.name = node.Plugin;
    out.opts.Add("mode", std::string("websocket"));
    if (const auto host = get("host"); host && !host->empty()) out.opts.Add("host", *host);
    if (const auto path = get("path"); path && !path->empty()) out.opts.Add("path", *path);
    if (get("tls")) out.opts.Add("tls", true);
    return out;
  }
  return std::nullopt;
}

// A Shadowsocks entry needs its cipher as well.
std::optional<Mapping> ShadowsocksEntry(const domain::node::NodeServerCredentials& keys, const dto::Node& node,
                                        std::string_view credential) {
  if (credential.empty() || node.EncryptionMethod.empty()) return std::nullopt;
  std::optional<ClashPlugin> plugin;
  if (!node.Plugin.empty()) {
    plugin = ClashPluginOf(node);
    if (!plugin) return std::nullopt;
  }
  Mapping m = Head(node, "ss");
  m.Add("cipher", node.EncryptionMethod);
  m.Add("password", AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash));
  m.Add("udp", true);
  if (plugin) m.Add("plugin", std::move(plugin->name)).Add("plugin-opts", std::move(plugin->opts));
  return m;
}

std::optional<Mapping> ClashEntry(const domain::node::NodeServerCredentials& keys, const dto::Node& node,
                                  std::string_view credential) {
  if (node.Protocol == "trojan") return TrojanEntry(node, credential);
  if (node.Protocol == "vless") return VLESSEntry(node, credential);
  if (node.Protocol == "vmess") return VMessEntry(node, credential);
  if (node.Protocol == "hysteria2") return Hysteria2Entry(node, credential);
  if (node.Protocol == "tuic") return TUICEntry(node, credential);
  return ShadowsocksEntry(keys, node, credential);
}

std::vector<Mapping> ClashEntries(const domain::node::NodeServerCredentials& keys, const std::vector<dto::Node>& nodes,
                                  std::string_view credential, std::vector<std::string>* names) {
  std::vector<Mapping> entries;
  for (const auto& node : nodes) {
    auto entry = ClashEntry(keys, node, credential);
    if (!entry) continue;
    if (names) names->push_back(node.Name);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// ---- Surge

// The ws part of a Trojan or VMess line.
std::string SurgeWebSocket(const std::string& path, const std::string& host) {
  std::string out = ", ws=true";
  if (!path.empty()) out += ", ws-path=" + path;
  if (!host.empty()) out += ", ws-headers=Host:" + host;
  return out;
}

// Each line below is written in Surge's documented form; a node whose
// settings Surge cannot express (VLESS, Trojan over gRPC, VMess over
// gRPC, HTTP/2 or QUIC, Hysteria2 with obfuscation, Shadowsocks with a
// plugin other than obfs-local with its mode) gets no line rather than one
// that cannot connect. So does every node without the subscriber's
// credential.
std::optional<std::string> SurgeLine(const domain::node::NodeServerCredentials& keys, const dto::Node& node,
                                     std::string_view credential) {
  if (credential.empty()) return std::nullopt;
  const std::string head = SurgeName(node) + " = ";
  const std::string at = ", " + node.ServerAddress + ", " + std::to_string(node.SubscriptionPort);
  if (node.Protocol == "vless") return std::nullopt;
  if (node.Protocol == "trojan") {
    if (node.TransportProtocol == "grpc") return std::nullopt;
    std::string line = head + "trojan" + at + ", password=" + std::string(credential);
    if (!node.SNI.empty()) line += ", sni=" + node.SNI;
    if (node.AllowInsecure) line += ", skip-cert-verify=true";
    if (node.TransportProtocol == "ws") line += SurgeWebSocket(node.Path, node.Host);
    return line;
  }
  if (node.Protocol == "vmess") {
    const std::string uuid = SubscriberUUID(credential);
    if (!node.VMessConfig || uuid.empty()) return std::nullopt;
    const auto& c = *node.VMessConfig;
    const std::string& transport = c.TransportType();
    if (!transport.empty() && transport != "tcp" && transport != "ws") return std::nullopt;
    std::string line = head + "vmess" + at + ", username=" + uuid + ", encrypt-method=" + c.Security();
    // Without it Surge authenticates the legacy way, which an alterId of 0
    // (AEAD) server refuses.
    if (c.AlterID() == 0) line += ", vmess-aead=true";
    if (c.TLS()) {
      line += ", tls=true";
      if (!c.SNI().empty()) line += ", sni=" + c.SNI();
      if (c.AllowInsecure()) line += ", skip-cert-verify=true";
    }
    if (transport == "ws") line += SurgeWebSocket(c.Path(), c.Host());
    return line;
  }
  if (node.Protocol == "hysteria2") {
    const auto config = SubscriberHysteria2(node, credential);
    if (!config || !config->Obfs().empty()) return std::nullopt;
    std::string line = head + "hysteria2" + at + ", password=" + config->Password();
    if (!config->SNI().empty()) line += ", sni=" + config->SNI();
    if (config->AllowInsecure()) line += ", skip-cert-verify=true";
    if (config->DownMbps()) line += ", download-bandwidth=" + std::to_string(*config->DownMbps());
    return line;
  }
  if (node.Protocol == "tuic") {
    // TUIC v5 (user id and password) is "tuic-v5" in Surge; "tuic" there
    // is v4 with a token, which these nodes do not speak. Surge takes one
    // ALPN value.
    const auto config = SubscriberTUIC(node, credential);
    if (!config) return std::nullopt;
    std::string line = head + "tuic-v5" + at + ", uuid=" + config->UUID() + ", password=" + config->Password();
    if (!config->SNI().empty()) line += ", sni=" + config->SNI();
    if (config->AllowInsecure()) line += ", skip-cert-verify=true";
    const auto alpn = SplitALPN(config->ALPN());
    if (!alpn.empty()) line += ", alpn=" + alpn.front();
    return line;
  }
  if (node.EncryptionMethod.empty()) return std::nullopt;
  std::string obfs;
  if (!node.Plugin.empty()) {
    const auto& opts = node.PluginOpts;
    const auto mode = opts ? opts->find("obfs") : std::map<std::string, std::string>::const_iterator{};
    if (node.Plugin != "obfs-local" || !opts || mode == opts->end()) return std::nullopt;
    obfs = ", obfs=" + mode->second;
    const auto host = opts->find("obfs-host");
    if (host != opts->end()) obfs += ", obfs-host=" + host->second;
  }
  return head + "ss" + at + ", encrypt-method=" + node.EncryptionMethod +
         ", password=" + AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash) +
         ", udp-relay=true" + obfs;
}

}  // namespace

std::string SurgeName(const dto::Node& node) {
  const std::string text = utils::ValidUTF8(node.Name);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const int len = utils::DecodeUTF8(p + i, text.size() - i, cp);
    const auto n = static_cast<std::size_t>(len);
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out.push_back(' ');
    } else if (cp == ',') {
      out += "\xEF\xBC\x8C";  // U+FF0C FULLWIDTH COMMA
    } else if (cp == '=') {
      out += "\xEF\xBC\x9D";  // U+FF1D FULLWIDTH EQUALS SIGN
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  const std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "node_" + std::to_string(node.ID);
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  // A line that starts with "#", ";" or "//" is a comment to Surge.
  if (out.front() == '#') {
    out.replace(0, 1, "\xEF\xBC\x83");  // U+FF03 FULLWIDTH NUMBER SIGN
  } else if (out.front() == ';') {
    out.replace(0, 1, "\xEF\xBC\x9B");  // U+FF1B FULLWIDTH SEMICOLON
  } else if (out.starts_with("//")) {
    out.replace(0, 1, "\xEF\xBC\x8F");  // U+FF0F FULLWIDTH SOLIDUS
  }
  return out;
}

ClashProxies RenderClashProxies(const domain::node::NodeServerCredentials& keys, const std::vector<dto::Node>& nodes,
                                std::string_view credential) {
  ClashProxies out;
  const auto entries = ClashEntries(keys, nodes, credential, &out.Names);
  out.SequenceYAML = EmitSequence(entries, 0);
  return out;
}

std::string ClashFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  const auto entries = ClashEntries(keys_, nodes, credential, nullptr);
  return entries.empty() ? "proxies: []\n" : "proxies:\n" + EmitSequence(entries, 2);
}

std::string SurgeFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  std::string out = "[Proxy]";
  for (const auto& node : nodes) {
    const auto line = SurgeLine(keys_, node, credential);
    if (!line) continue;
    out.push_back('\n');
    out += *line;
  }
  return out;
}

}  // namespace tavok::application::node::usecases
