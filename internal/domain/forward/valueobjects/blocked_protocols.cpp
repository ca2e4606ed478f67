/*
 * Checks protocol names against one fixed list and builds an agent's block list from those that
 * pass. Names match byte for byte, so "SSH" is dropped by NewBlockedProtocols and reported by
 * ValidateBlockedProtocols.
 */
#include "internal/domain/forward/valueobjects/blocked_protocols.hpp"

#include <algorithm>

namespace tavok::domain::forward::valueobjects {

const std::vector<std::string>& ValidBlockedProtocolNames() {
  // Built on the first call and kept until program exit, so callers may hold the returned
  // reference.
  static const std::vector<std::string> kNames{"http_connect", "socks4", "socks5", "http", "tls", "ssh", "ftp"};
  return kNames;
}

bool BlockedProtocol::IsValid() const {
  const auto& names = ValidBlockedProtocolNames();
  return std::find(names.begin(), names.end(), value_) != names.end();
}

bool BlockedProtocols::Contains(const BlockedProtocol& protocol) const {
  return std::find(items_.begin(), items_.end(), protocol) != items_.end();
}

std::vector<std::string> BlockedProtocols::ToStringSlice() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& p : items_) out.push_back(p.String());
  return out;
}

BlockedProtocols NewBlockedProtocols(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) {
    if (!BlockedProtocol(name).IsValid()) continue;
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    kept.push_back(name);
  }
  // Sorting after the repeats are gone makes list equality independent of input order: {"tls",
  // "ftp", "tls"} and {"ftp", "tls"} both give ftp, tls.
  std::sort(kept.begin(), kept.end());
  BlockedProtocols out;
  for (auto& name : kept) out.items_.emplace_back(std::move(name));
  return out;
}

std::vector<std::string> ValidateBlockedProtocols(const std::vector<std::string>& names) {
  std::vector<std::string> invalid;
  for (const auto& name : names) {
    // Repeats are kept here: an unknown name given twice is reported twice.
    if (!BlockedProtocol(name).IsValid()) invalid.push_back(name);
  }
  return invalid;
}

}  // namespace tavok::domain::forward::valueobjects
