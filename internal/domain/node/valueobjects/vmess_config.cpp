#include "internal/domain/node/valueobjects/vmess_config.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

VMessConfig NewVMessConfig(std::int64_t alter_id, std::string_view security, std::string_view transport_type,
                           std::string_view host, std::string_view path, std::string_view service_name, bool tls,
                           std::string_view sni, bool allow_insecure) {
  if (alter_id < 0) throw errors::Error("alterID must be non-negative, got " + std::to_string(alter_id));
  if (!IsOneOf(ValidVMessSecurities(), security)) {
    throw errors::Error("unsupported security type: " + ::tavok::shared::utils::Echo(security) +
                        " (must be auto, aes-128-gcm, chacha20-poly1305, none, or zero)");
  }
  if (!IsOneOf(ValidVMessTransports(), transport_type)) {
    throw errors::Error("unsupported transport type: " + ::tavok::shared::utils::Echo(transport_type) +
                        " (must be tcp, ws, grpc, http, or quic)");
  }
  if (transport_type == "ws" && path.empty()) throw errors::Error("path is required for WebSocket transport");
  if (transport_type == "http" && path.empty()) throw errors::Error("path is required for HTTP transport");
  if (transport_type == "grpc" && service_name.empty()) {
    throw errors::Error("serviceName is required for gRPC transport");
  }
  VMessConfig c;
  c.alter_id_ = alter_id;
  c.security_ = security;
  c.transport_type_ = transport_type;
  c.host_ = host;
  c.path_ = path;
  c.service_name_ = service_name;
  c.tls_ = tls;
  c.sni_ = sni;
  c.allow_insecure_ = allow_insecure;
  return c;
}

bool VMessConfig::Equals(const VMessConfig& other) const {
  return alter_id_ == other.alter_id_ && security_ == other.security_ && transport_type_ == other.transport_type_ &&
         host_ == other.host_ && path_ == other.path_ && service_name_ == other.service_name_ && tls_ == other.tls_ &&
         sni_ == other.sni_ && allow_insecure_ == other.allow_insecure_;
}

std::string VMessConfig::String() const {
  std::vector<std::string> items{"transport=" + transport_type_, "security=" + security_,
                                 "alterID=" + std::to_string(alter_id_)};
  if (tls_) items.emplace_back("tls=true");
  if (!host_.empty()) items.push_back("host=" + host_);
  if (!path_.empty()) items.push_back("path=" + path_);
  if (!service_name_.empty()) items.push_back("serviceName=" + service_name_);
  if (!sni_.empty()) items.push_back("sni=" + sni_);
  if (allow_insecure_) items.emplace_back("allowInsecure=true");
  return JoinSummary(items);
}

std::string VMessConfig::ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                               std::string_view remarks) const {
  const bool ws_or_http = transport_type_ == "ws" || transport_type_ == "http";
  std::string path;
  if (ws_or_http) {
    path = path_;
  } else if (transport_type_ == "grpc") {
    path = service_name_;
  }
  nlohmann::ordered_json record;
  record["v"] = "2";
  record["ps"] = std::string(remarks);
  record["add"] = std::string(server_addr);
  record["port"] = std::to_string(server_port);
  record["id"] = std::string(uuid);
  record["aid"] = std::to_string(alter_id_);
  record["scy"] = security_;
  record["net"] = transport_type_;
  record["type"] = "none";
  record["host"] = ws_or_http ? host_ : std::string();
  record["path"] = path;
  record["tls"] = tls_ ? "tls" : "";
  record["sni"] = tls_ ? sni_ : std::string();
  record["alpn"] = "";
  std::string text;
  try {
    text = ::tavok::shared::utils::DumpJSON(record);
  } catch (const std::exception&) {
    errors::Wrap("failed to marshal vmess config");
  }
  return "vmess://" + ::tavok::shared::utils::Base64Encode(text);
}

std::string VMessConfig::ToStandardURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                                       std::string_view remarks) const {
  using share_link::Escape;
  share_link::Query query;
  if (!security_.empty() && security_ != "auto") query.Add("encryption", Escape(security_));
  query.Add("type", transport_type_);
  if (tls_) {
    query.Add("security", "tls");
    if (!sni_.empty()) query.Add("sni", Escape(sni_));
    if (allow_insecure_) query.Add("allowInsecure", "1");
  } else {
    query.Add("security", "none");
  }
  if (transport_type_ == "ws" || transport_type_ == "http") {
    if (!host_.empty()) query.Add("host", Escape(host_));
    if (!path_.empty()) query.Add("path", Escape(path_));
  }
  if (transport_type_ == "grpc" && !service_name_.empty()) query.Add("serviceName", Escape(service_name_));
  return share_link::Build("vmess", share_link::EscapeUserinfo(uuid), server_addr, server_port, query, remarks);
}

}  // namespace tavok::domain::node::valueobjects
