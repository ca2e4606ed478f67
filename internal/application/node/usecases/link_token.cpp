/*
 * Judges a link token by length first, then by explicit ASCII ranges, so a 65-character token
 * fails before its characters are read.
 */
#include "internal/application/node/usecases/link_token.hpp"

namespace tavok::application::node::usecases {

bool LinkTokenWellFormed(std::string_view link_token) {
  if (link_token.empty() || link_token.size() > 64) return false;
  for (const char ch : link_token) {
    const bool ok =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavok::application::node::usecases
