#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavok::domain::forward::valueobjects {

// An application protocol a forward agent is told to refuse: "http_connect",
// "socks4", "socks5", "http", "tls", "ssh" or "ftp".
class BlockedProtocol {
 public:
  BlockedProtocol() = default;
  explicit BlockedProtocol(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  bool IsValid() const;
  friend bool operator==(const BlockedProtocol&, const BlockedProtocol&) = default;

 private:
  std::string value_;
};

// The protocols an agent blocks. Lists made by NewBlockedProtocols hold
// valid names only, each once, in ascending byte order. Empty means nothing
// is blocked.
class BlockedProtocols {
 public:
  BlockedProtocols() = default;

  bool Contains(const BlockedProtocol& protocol) const;
  // The names, in list order.
  std::vector<std::string> ToStringSlice() const;
  const std::vector<BlockedProtocol>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  friend bool operator==(const BlockedProtocols&, const BlockedProtocols&) = default;

  friend BlockedProtocols NewBlockedProtocols(const std::vector<std::string>& names);

 private:
  std::vector<BlockedProtocol> items_;
};

// The valid names among `names`, each once, sorted by byte order; unknown
// names are dropped without a word.
BlockedProtocols NewBlockedProtocols(const std::vector<std::string>& names);

// The names that are not valid, in input order (empty when all are).
std::vector<std::string> ValidateBlockedProtocols(const std::vector<std::string>& names);

// The seven valid names, in their fixed order: http_connect, socks4, socks5,
// http, tls, ssh, ftp.
const std::vector<std::string>& ValidBlockedProtocolNames();

}  // namespace tavok::domain::forward::valueobjects
