#include "internal/application/node/usecases/subscription_formatter.hpp"

#include <exception>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/domain/node/valueobjects/trojan_config.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::node::usecases {

namespace {

namespace nvo = ::tavok::domain::node::valueobjects;
namespace share_link = nvo::share_link;
namespace utils = ::tavok::shared::utils;
using ::tavok::shared::errors::Error;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes of a hex text, or nothing when it is not one.
std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  const auto value = [](char c) {
    if (c <= '9') return c - '0';
    if (c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) return std::nullopt;
    out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

// The Shadowsocks link of the base64 list: the userinfo is padded standard
// base64 of "cipher:password".
std::string ShadowsocksLink(const dto::Node& node, std::string_view password) {
  std::string userinfo = node.EncryptionMethod;
  userinfo.push_back(':');
  userinfo += password;
  share_link::Query query;
  if (!node.Plugin.empty()) {
    query.Add("plugin", share_link::Escape(node.Plugin) + ";" + share_link::Escape(FormatPluginOpts(node.PluginOpts)));
  }
  return share_link::Build("ss", utils::Base64Encode(userinfo), node.ServerAddress, node.SubscriptionPort, query,
                           node.Name);
}

// The link of one record, or nothing.
std::optional<std::string> LinkOf(const dto::Node& node, std::string_view credential,
                                  const domain::node::NodeServerCredentials& keys) {
  if (node.Protocol == "trojan") return ToTrojanURI(node, credential);
  if (node.Protocol == "vless") {
    const std::string uuid = SubscriberUUID(credential);
    if (!node.VLESSConfig || uuid.empty()) return std::nullopt;
    return node.VLESSConfig->ToURI(uuid, node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  if (node.Protocol == "vmess") {
    const std::string uuid = SubscriberUUID(credential);
    if (!node.VMessConfig || uuid.empty()) return std::nullopt;
    try {
      return node.VMessConfig->ToURI(node.ServerAddress, node.SubscriptionPort, uuid, node.Name);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (node.Protocol == "hysteria2") {
    const auto config = SubscriberHysteria2(node, credential);
    if (!config) return std::nullopt;
    return config->ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  if (node.Protocol == "tuic") {
    const auto config = SubscriberTUIC(node, credential);
    if (!config) return std::nullopt;
    return config->ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  }
  return ShadowsocksLink(node, AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash));
}

// The members that v2ray elements and SIP008 servers share, in their order.
void AddShadowsocksMembers(nlohmann::ordered_json& out, const dto::Node& node, std::string_view credential,
                           const domain::node::NodeServerCredentials& keys) {
  out["remarks"] = node.Name;
  out["server"] = node.ServerAddress;
  out["server_port"] = node.SubscriptionPort;
  out["password"] = AdjustPasswordForMethod(keys, credential, node.EncryptionMethod, node.TokenHash);
  out["method"] = node.EncryptionMethod;
  if (!node.Plugin.empty()) {
    out["plugin"] = node.Plugin;
    const std::string opts = FormatPluginOpts(node.PluginOpts);
    if (!opts.empty()) out["plugin_opts"] = opts;
  }
}

}  // namespace

std::string AdjustPasswordForMethod(const domain::node::NodeServerCredentials& keys, std::string_view credential,
                                    std::string_view cipher, std::string_view token_hash) {
  const int key_size = domain::node::GetSS2022KeySize(cipher);
  if (credential.empty() || key_size == 0) return std::string(credential);
  const auto bytes = DecodeHex(credential);
  if (!bytes || bytes->size() < static_cast<std::size_t>(key_size)) return std::string(credential);
  const std::string user_key = utils::Base64Encode(std::string_view(*bytes).substr(0, key_size));
  const std::string server_key = keys.GenerateSS2022ServerKey(token_hash, cipher);
  if (server_key.empty()) return user_key;
  return server_key + ":" + user_key;
}

std::string FormatPluginOpts(const std::optional<std::map<std::string, std::string>>& opts) {
  std::string out;
  if (!opts) return out;
  for (const auto& [key, value] : *opts) {
    if (!out.empty()) out.push_back(';');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

std::string ToTrojanURI(const dto::Node& node, std::string_view credential) {
  const std::string transport = node.TransportProtocol.empty() ? "tcp" : node.TransportProtocol;
  try {
    const auto config = nvo::NewTrojanConfig(credential, transport, node.Host, node.Path, node.AllowInsecure, node.SNI);
    return config.ToURI(node.ServerAddress, node.SubscriptionPort, node.Name);
  } catch (const Error&) {
    return share_link::Build("trojan", credential, node.ServerAddress, node.SubscriptionPort, share_link::Query{},
                             node.Name);
  }
}

std::string SubscriberUUID(std::string_view credential) {
  if (credential.size() < 32) return {};
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    const char c = credential[i];
    if (!IsHexDigit(c)) return {};
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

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

std::optional<nvo::Hysteria2Config> SubscriberHysteria2(const dto::Node& node, std::string_view credential) {
  if (!node.Hysteria2Config) return std::nullopt;
  const auto& c = *node.Hysteria2Config;
  try {
    return nvo::NewHysteria2Config(credential, c.CongestionControl(), c.Obfs(), c.ObfsPassword(), c.UpMbps(),
                                   c.DownMbps(), c.SNI(), c.AllowInsecure(), c.Fingerprint());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<nvo::TUICConfig> SubscriberTUIC(const dto::Node& node, std::string_view credential) {
  if (!node.TUICConfig) return std::nullopt;
  const auto& c = *node.TUICConfig;
  try {
    // The operator's "h3, h3-29" is two protocols; " h3-29" would be none
    // a server offers.
    std::string alpn;
    for (const auto& item : SplitALPN(c.ALPN())) {
      if (!alpn.empty()) alpn.push_back(',');
      alpn += item;
    }
    return nvo::NewTUICConfig(SubscriberUUID(credential), credential, c.CongestionControl(), c.UDPRelayMode(), alpn,
                              c.SNI(), c.AllowInsecure(), c.DisableSNI());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string Base64Formatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                std::string_view credential) const {
  std::string text;
  for (const auto& node : nodes) {
    const auto link = LinkOf(node, credential, keys_);
    if (!link) continue;
    if (!text.empty()) text.push_back('\n');
    text += *link;
  }
  if (text.empty()) return {};
  return utils::Base64Encode(text);
}

std::string V2RayFormatter::FormatWithPassword(const std::vector<dto::Node>& nodes, std::string_view credential) const {
  auto servers = nlohmann::ordered_json::array();
  std::size_t skipped = 0;
  for (const auto& node : nodes) {
    if (node.Protocol != "shadowsocks") {
      ++skipped;
      continue;
    }
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    AddShadowsocksMembers(server, node, credential, keys_);
    servers.push_back(std::move(server));
  }
  if (servers.empty() && skipped > 0) {
    throw ::tavok::shared::errors::NewNotFoundError(
        "v2ray format only supports Shadowsocks protocol, please use base64 or clash format instead");
  }
  return utils::DumpJSONIndented(servers, 2);
}

std::string SIP008Formatter::FormatWithPassword(const std::vector<dto::Node>& nodes,
                                                std::string_view credential) const {
  auto servers = nlohmann::ordered_json::array();
  std::unordered_map<std::uint64_t, int> seen;
  std::size_t skipped = 0;
  for (const auto& node : nodes) {
    if (node.Protocol != "shadowsocks") {
      ++skipped;
      continue;
    }
    // Clients tell servers apart by id, and a forward copy shares its
    // target's node id.
    const int n = ++seen[node.ID];
    std::string id = "node_" + std::to_string(node.ID);
    if (n > 1) id += "_" + std::to_string(n);
    nlohmann::ordered_json server = nlohmann::ordered_json::object();
    server["id"] = std::move(id);
    AddShadowsocksMembers(server, node, credential, keys_);
    servers.push_back(std::move(server));
  }
  if (servers.empty() && skipped > 0) {
    throw ::tavok::shared::errors::NewNotFoundError(
        "sip008 format only supports Shadowsocks protocol, please use base64 or clash format instead");
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  doc["servers"] = std::move(servers);
  return utils::DumpJSONIndented(doc, 2);
}

}  // namespace tavok::application::node::usecases
