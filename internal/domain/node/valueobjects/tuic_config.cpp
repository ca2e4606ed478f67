#include "internal/domain/node/valueobjects/tuic_config.hpp"

#include <vector>

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

TUICConfig NewTUICConfig(std::string_view uuid, std::string_view password, std::string_view congestion_control,
                         std::string_view udp_relay_mode, std::string_view alpn, std::string_view sni,
                         bool allow_insecure, bool disable_sni) {
  if (uuid.empty()) throw errors::Error("uuid is required");
  if (password.empty()) throw errors::Error("password is required");
  if (congestion_control.empty()) congestion_control = "bbr";
  if (!IsOneOf(ValidHysteria2CongestionControls(), congestion_control)) {
    throw errors::Error("unsupported congestion control: " + ::tavok::shared::utils::Echo(congestion_control) +
                        " (must be cubic, bbr, or new_reno)");
  }
  if (udp_relay_mode.empty()) udp_relay_mode = "native";
  if (!IsOneOf(ValidUDPRelayModes(), udp_relay_mode)) {
    throw errors::Error("unsupported UDP relay mode: " + ::tavok::shared::utils::Echo(udp_relay_mode) +
                        " (must be native or quic)");
  }
  TUICConfig c;
  c.uuid_ = uuid;
  c.password_ = password;
  c.congestion_control_ = congestion_control;
  c.udp_relay_mode_ = udp_relay_mode;
  c.alpn_ = alpn;
  c.sni_ = sni;
  c.allow_insecure_ = allow_insecure;
  c.disable_sni_ = disable_sni;
  return c;
}

bool TUICConfig::Equals(const TUICConfig& other) const {
  return uuid_ == other.uuid_ && password_ == other.password_ && congestion_control_ == other.congestion_control_ &&
         udp_relay_mode_ == other.udp_relay_mode_ && alpn_ == other.alpn_ && sni_ == other.sni_ &&
         allow_insecure_ == other.allow_insecure_ && disable_sni_ == other.disable_sni_;
}

std::string TUICConfig::String() const {
  std::vector<std::string> items{"congestion_control=" + congestion_control_, "udp_relay_mode=" + udp_relay_mode_};
  if (!alpn_.empty()) items.push_back("alpn=" + alpn_);
  if (!sni_.empty()) items.push_back("sni=" + sni_);
  if (allow_insecure_) items.emplace_back("allow_insecure=true");
  if (disable_sni_) items.emplace_back("disable_sni=true");
  return JoinSummary(items);
}

std::string TUICConfig::ToURI(std::string_view server_addr, std::uint16_t server_port, std::string_view remarks) const {
  using share_link::Escape;
  share_link::Query query;
  if (!congestion_control_.empty()) query.Add("congestion_control", Escape(congestion_control_));
  if (!udp_relay_mode_.empty()) query.Add("udp_relay_mode", Escape(udp_relay_mode_));
  if (!alpn_.empty()) query.Add("alpn", Escape(alpn_));
  if (!sni_.empty()) query.Add("sni", Escape(sni_));
  if (allow_insecure_) query.Add("allow_insecure", "1");
  if (disable_sni_) query.Add("disable_sni", "1");
  std::string userinfo = share_link::EscapeUserinfo(uuid_);
  userinfo.push_back(':');
  userinfo += share_link::EscapeUserinfo(password_);
  return share_link::Build("tuic", userinfo, server_addr, server_port, query, remarks);
}

}  // namespace tavok::domain::node::valueobjects
