#include "internal/application/node/usecases/clash_surge_formatter.hpp"

#include <cstdint>
#include <exception>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::node::usecases {

namespace {

namespace nvo = ::tavok::domain::node::valueobjects;
using ::tavok::shared::errors::Error;

// A small ordered YAML tree: Clash reads keys in any order, but the output
// is compared byte for byte, so the order is the one written here.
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

// Text that a YAML 1.1 or 1.2 reader could resolve to something other than
// a string (numbers in any base, booleans and their yes/no/on/off forms,
// null, dates, infinities) is quoted. Quoting every text that starts like a
// number keeps the test simple and never changes a value.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  const char c = s.front();
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return true;
  const std::string lower = ::tavok::shared::utils::ToLowerASCII(s);
  for (const std::string_view word : {"null", "~", "true", "false", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == word) return true;
  }
  return false;
}

void EmitText(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void Emit(YAML::Emitter& out, const Value& value);

void EmitMapping(YAML::Emitter& out, const Mapping& m) {
  if (m.fields.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  out << YAML::BeginMap;
  for (const auto& field : m.fields) {
    out << YAML::Key;
    EmitText(out, field.key);
    out << YAML::Value;
    Emit(out, field.value);
  }
  out << YAML::EndMap;
}

void Emit(YAML::Emitter& out, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    EmitText(out, *s);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out << *i;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out << YAML::TrueFalseBool << *b;
  } else if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    out << YAML::BeginSeq;
    for (const auto& item : *list) EmitText(out, item);
    out << YAML::EndSeq;
  } else {
    EmitMapping(out, std::get<Mapping>(value));
  }
}

void EmitSequence(YAML::Emitter& out, const std::vector<Mapping>& entries) {
  if (entries.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& entry : entries) EmitMapping(out, entry);
  out << YAML::EndSeq;
}

std::string Checked(const YAML::Emitter& out) {
  if (!out.good()) throw Error("failed to marshal clash config: " + out.GetLastError());
  return out.c_str();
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

// http-opts of the plain HTTP transport: paths and headers are lists.
Mapping HTTPOpts(const std::string& path, const std::string& host) {
  Mapping opts;
  if (!path.empty()) opts.Add("path", std::vector<std::string>{path});
  if (!host.empty()) opts.Add("headers", Mapping{}.Add("Host", std::vector<std::string>{host}));
  return opts;
}

Mapping GRPCOpts(const std::string& service_name) {
  Mapping opts;
  if (!service_name.empty()) opts.Add("grpc-service-name", service_name);
  return opts;
}

// The ALPN list of a comma-separated text, each entry trimmed: " h3-29"
// is no protocol a server offers.
std::vector<std::string> SplitALPN(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Mapping Head(const dto::Node& node, std::string type) {
  Mapping m;
  m.Add("name", node.Name).Add("type", std::move(type)).Add("server", node.ServerAddress);
  m.Add("port", static_cast<std::int64_t>(node.SubscriptionPort));
  return m;
}

std::optional<Mapping> TrojanEntry(const dto::Node& node, std::string_view credential) {
  Mapping m = Head(node, "trojan");
  if (!credential.empty()) m.Add("password", std::string(credential));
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
  if (!node.VLESSConfig || credential.empty()) return std::nullopt;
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
  m.Add("uuid", std::string(credential));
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

std::optional<Mapping> VMessEntry(const dto::Node& node, std::string_view credential) {
  if (!node.VMessConfig || credential.empty()) return std::nullopt;
  const auto& c = *node.VMessConfig;
  Mapping m = Head(node, "vmess");
  if (!c.Security().empty()) m.Add("cipher", c.Security());
  m.Add("udp", true);
  if (!c.SNI().empty()) m.Add("sni", c.SNI());
  if (c.AllowInsecure()) m.Add("skip-cert-verify", true);
  if (!c.TransportType().empty()) m.Add("network", c.TransportType());
  if (c.TransportType() == "ws") m.Add("ws-opts", WSOpts(c.Path(), c.Host()));
  if (c.TransportType() == "grpc") m.Add("grpc-opts", GRPCOpts(c.ServiceName()));
  if (c.TransportType() == "http") m.Add("http-opts", HTTPOpts(c.Path(), c.Host()));
  m.Add("uuid", std::string(credential));
  if (c.TLS()) m.Add("tls", true);
  // Clash reads a missing alterId as 0, the only value AEAD clients use.
  if (c.AlterID() != 0) m.Add("alterId", c.AlterID());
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

Mapping ShadowsocksEntry(const domain::node::NodeServerCredentials& keys, const dto::Node& node,
                         std::string_view credential) {
  Mapping m = Head(node, "ss");
  if (!node.EncryptionMethod.empty()) m.Add("cipher", node.EncryptionMethod);
  const std::string password = AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash);
  if (!password.empty()) m.Add("password", password);
  m.Add("udp", true);
  if (!node.Plugin.empty()) {
    m.Add("plugin", node.Plugin);
    if (node.PluginOpts && !node.PluginOpts->empty()) {
      Mapping opts;
      for (const auto& [key, value] : *node.PluginOpts) opts.Add(key, value);
      m.Add("plugin-opts", std::move(opts));
    }
  }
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

std::optional<std::string> SurgeLine(const domain::node::NodeServerCredentials& keys, const dto::Node& node,
                                     std::string_view credential) {
  const std::string head = node.Name + " = ";
  const std::string at = ", " + node.ServerAddress + ", " + std::to_string(node.SubscriptionPort);
  if (node.Protocol == "vless") return std::nullopt;
  if (node.Protocol == "trojan") {
    std::string line = head + "trojan" + at + ", password=" + std::string(credential);
    if (!node.SNI.empty()) line += ", sni=" + node.SNI;
    if (node.AllowInsecure) line += ", skip-cert-verify=true";
    if (node.TransportProtocol == "ws") {
      line += ", ws=true";
      if (!node.Path.empty()) line += ", ws-path=" + node.Path;
      if (!node.Host.empty()) line += ", ws-headers=Host:" + node.Host;
    }
    return line;
  }
  if (node.Protocol == "vmess") {
    if (!node.VMessConfig || credential.empty()) return std::nullopt;
    const auto& c = *node.VMessConfig;
    std::string line =
        head + "vmess" + at + ", username=" + std::string(credential) + ", encrypt-method=" + c.Security();
    if (c.TLS()) {
      line += ", tls=true";
      if (!c.SNI().empty()) line += ", sni=" + c.SNI();
      if (c.AllowInsecure()) line += ", skip-cert-verify=true";
    }
    if (c.TransportType() == "ws") {
      line += ", ws=true";
      if (!c.Path().empty()) line += ", ws-path=" + c.Path();
      if (!c.Host().empty()) line += ", ws-headers=Host:" + c.Host();
    }
    return line;
  }
  if (node.Protocol == "hysteria2") {
    const auto config = SubscriberHysteria2(node, credential);
    if (!config) return std::nullopt;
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
  std::string line = head + "ss" + at + ", encrypt-method=" + node.EncryptionMethod +
                     ", password=" + AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash) +
                     ", udp-relay=true";
  if (node.Plugin == "obfs-local" && node.PluginOpts) {
    const auto obfs = node.PluginOpts->find("obfs");
    if (obfs != node.PluginOpts->end()) {
      line += ", obfs=" + obfs->second;
      const auto host = node.PluginOpts->find("obfs-host");
      if (host != node.PluginOpts->end()) line += ", obfs-host=" + host->second;
    }
  }
  return line;
}

}  // namespace

ClashProxies RenderClashProxies(const domain::node::NodeServerCredentials& keys, const std::vector<dto::Node>& nodes,
                                std::string_view credential) {
  ClashProxies out;
  const auto entries = ClashEntries(keys, nodes, credential, &out.Names);
  YAML::Emitter emitter;
  EmitSequence(emitter, entries);
  out.SequenceYAML = Checked(emitter);
  return out;
}

std::string ClashFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  const auto entries = ClashEntries(keys_, nodes, credential, nullptr);
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "proxies" << YAML::Value;
  EmitSequence(out, entries);
  out << YAML::EndMap;
  std::string text = Checked(out);
  text.push_back('\n');
  return text;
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
