/*
 * Looks up tags by exact text and compares metadata without regard to tag order, so tags a, b
 * equal b, a.
 */
#include "internal/domain/node/valueobjects/node_metadata.hpp"

#include <algorithm>

namespace tavok::domain::node::valueobjects {

bool NodeMetadata::HasTag(std::string_view tag) const {
  return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

bool NodeMetadata::Equals(const NodeMetadata& other) const {
  // Cheap checks come first, as the tag search scans one list per tag of the other.
  if (region_ != other.region_ || description_ != other.description_ || tags_.size() != other.tags_.size()) {
    return false;
  }
  return std::all_of(other.tags_.begin(), other.tags_.end(), [this](const std::string& tag) { return HasTag(tag); });
}

}  // namespace tavok::domain::node::valueobjects
