/*
 * Checks, compares and prints the settings of a Hysteria2 node. NewHysteria2Config is the friend
 * that fills the private fields, and it does so only after its checks have passed, so String and
 * ToURI write the values without checking them again. Both leave out absent optional values, but
 * String omits the passwords while ToURI carries them, so its result must not be logged as freely.
 */
#include "internal/domain/node/valueobjects/hysteria2_config.hpp"

#include <vector>

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

Hysteria2Config NewHysteria2Config(std::string_view password, std::string_view congestion_control,
                                   std::string_view obfs, std::string_view obfs_password,
                                   std::optional<std::int64_t> up_mbps, std::optional<std::int64_t> down_mbps,
                                   std::string_view sni, bool allow_insecure, std::string_view fingerprint) {
  // Counts bytes, not characters: 7 bytes are refused, 8 pass.
  if (password.size() < 8) throw errors::Error("password must be at least 8 characters long");
  // Must run before the set check below, since the set has no empty text and would refuse an
  // omitted value.
  if (congestion_control.empty()) congestion_control = "bbr";
  if (!IsOneOf(ValidHysteria2CongestionControls(), congestion_control)) {
    throw errors::Error("unsupported congestion control: " + ::tavok::shared::utils::Echo(congestion_control) +
                        " (must be cubic, bbr, or new_reno)");
  }
  if (!obfs.empty() && obfs != "salamander") {
    throw errors::Error("unsupported obfs type: " + ::tavok::shared::utils::Echo(obfs) +
                        " (must be salamander or empty)");
  }
  // The reverse case is accepted: an obfs password without obfs is stored, and ToURI then leaves
  // it out.
  if (obfs == "salamander" && obfs_password.empty()) {
    throw errors::Error("obfs_password is required when obfs is salamander");
  }
  // An absent value skips the check and 0 passes; only a set negative number is refused.
  if (up_mbps && *up_mbps < 0) throw errors::Error("up_mbps must be non-negative");
  if (down_mbps && *down_mbps < 0) throw errors::Error("down_mbps must be non-negative");
  Hysteria2Config c;
  c.password_ = password;
  c.congestion_control_ = congestion_control;
  c.obfs_ = obfs;
  c.obfs_password_ = obfs_password;
  c.up_mbps_ = up_mbps;
  c.down_mbps_ = down_mbps;
  c.sni_ = sni;
  c.allow_insecure_ = allow_insecure;
  c.fingerprint_ = fingerprint;
  return c;
}

// An absent bandwidth and a set 0 are different here, because std::optional compares presence
// before value.
bool Hysteria2Config::Equals(const Hysteria2Config& other) const {
  return password_ == other.password_ && congestion_control_ == other.congestion_control_ && obfs_ == other.obfs_ &&
         obfs_password_ == other.obfs_password_ && up_mbps_ == other.up_mbps_ && down_mbps_ == other.down_mbps_ &&
         sni_ == other.sni_ && allow_insecure_ == other.allow_insecure_ && fingerprint_ == other.fingerprint_;
}

std::string Hysteria2Config::String() const {
  std::vector<std::string> items{"congestion_control=" + congestion_control_};
  if (!obfs_.empty()) items.push_back("obfs=" + obfs_);
  if (up_mbps_) items.push_back("up_mbps=" + std::to_string(*up_mbps_));
  if (down_mbps_) items.push_back("down_mbps=" + std::to_string(*down_mbps_));
  if (!sni_.empty()) items.push_back("sni=" + sni_);
  if (allow_insecure_) items.emplace_back("allowInsecure=true");
  if (!fingerprint_.empty()) items.push_back("fingerprint=" + fingerprint_);
  return JoinSummary(items);
}

std::string Hysteria2Config::ToURI(std::string_view server_addr, std::uint16_t server_port,
                                   std::string_view remarks) const {
  using share_link::Escape;
  share_link::Query query;
  // Text values are escaped before they are added, here and below; numbers and the fixed "1"
  // contain nothing to escape.
  if (!sni_.empty()) query.Add("sni", Escape(sni_));
  if (allow_insecure_) query.Add("insecure", "1");
  if (!obfs_.empty()) {
    query.Add("obfs", Escape(obfs_));
    if (!obfs_password_.empty()) query.Add("obfs-password", Escape(obfs_password_));
  }
  // Tests presence, not the number, so a set 0 is written as up=0.
  if (up_mbps_) query.Add("up", std::to_string(*up_mbps_));
  if (down_mbps_) query.Add("down", std::to_string(*down_mbps_));
  if (!fingerprint_.empty()) query.Add("fp", Escape(fingerprint_));
  // The password stands before the host rather than in the query, hence its own escaping function.
  return share_link::Build("hysteria2", share_link::EscapeUserinfo(password_), server_addr, server_port, query,
                           remarks);
}

}  // namespace tavok::domain::node::valueobjects
