#include "internal/domain/node/valueobjects/trojan_config.hpp"

#include <vector>

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

TrojanConfig NewTrojanConfig(std::string_view password, std::string_view transport_protocol, std::string_view host,
                             std::string_view path, bool allow_insecure, std::string_view sni) {
  if (password.size() < 8) throw errors::Error("password must be at least 8 characters long");
  if (!IsOneOf(ValidTransports(), transport_protocol)) {
    throw errors::Error("unsupported transport protocol: " + ::tavok::shared::utils::Echo(transport_protocol) +
                        " (must be tcp, ws, or grpc)");
  }
  if (transport_protocol == "ws" && host.empty()) throw errors::Error("host is required for WebSocket transport");
  if (transport_protocol == "ws" && path.empty()) throw errors::Error("path is required for WebSocket transport");
  if (transport_protocol == "grpc" && host.empty()) throw errors::Error("host is required for gRPC transport");
  TrojanConfig c;
  c.password_ = password;
  c.transport_protocol_ = transport_protocol;
  c.host_ = host;
  c.path_ = path;
  c.allow_insecure_ = allow_insecure;
  c.sni_ = sni;
  return c;
}

bool TrojanConfig::Equals(const TrojanConfig& other) const {
  return password_ == other.password_ && transport_protocol_ == other.transport_protocol_ && host_ == other.host_ &&
         path_ == other.path_ && allow_insecure_ == other.allow_insecure_ && sni_ == other.sni_;
}

std::string TrojanConfig::String() const {
  std::vector<std::string> items{"transport=" + transport_protocol_};
  if (!host_.empty()) items.push_back("host=" + host_);
  if (!path_.empty()) items.push_back("path=" + path_);
  if (!sni_.empty()) items.push_back("sni=" + sni_);
  if (allow_insecure_) items.emplace_back("allowInsecure=true");
  return JoinSummary(items);
}

std::string TrojanConfig::ToURI(std::string_view server_addr, std::uint16_t server_port,
                                std::string_view remarks) const {
  share_link::Query query;
  if (IsOneOf(ValidTransports(), transport_protocol_)) query.Add("type", transport_protocol_);
  query.Add("security", "tls");
  if (allow_insecure_) query.Add("allowInsecure", "1");
  if (!sni_.empty()) query.Add("sni", share_link::Escape(sni_));
  if (transport_protocol_ == "ws") {
    if (!host_.empty()) query.Add("host", share_link::Escape(host_));
    if (!path_.empty()) query.Add("path", share_link::Escape(path_));
  }
  if (transport_protocol_ == "grpc" && !host_.empty()) query.Add("serviceName", share_link::Escape(host_));
  return share_link::Build("trojan", share_link::EscapeUserinfo(password_), server_addr, server_port, query, remarks);
}

}  // namespace tavok::domain::node::valueobjects
