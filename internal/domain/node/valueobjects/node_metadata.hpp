#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavok::domain::node::valueobjects {

// Region, tags and description of a node; free text, not validated. Tags
// keep their order and duplicates.
class NodeMetadata {
 public:
  NodeMetadata() = default;
  NodeMetadata(std::string region, std::vector<std::string> tags, std::string description)
      : region_(std::move(region)), tags_(std::move(tags)), description_(std::move(description)) {}

  const std::string& Region() const { return region_; }
  const std::vector<std::string>& Tags() const { return tags_; }
  const std::string& Description() const { return description_; }

  bool HasTag(std::string_view tag) const;
  // The region, or "Unknown" when it is empty.
  std::string DisplayName() const { return region_.empty() ? "Unknown" : region_; }
  // Same region and description, as many tags, and every tag of `other`
  // among these.
  bool Equals(const NodeMetadata& other) const;

 private:
  std::string region_;
  std::vector<std::string> tags_;
  std::string description_;
};

inline NodeMetadata NewNodeMetadata(std::string region, std::vector<std::string> tags, std::string description) {
  return NodeMetadata(std::move(region), std::move(tags), std::move(description));
}

}  // namespace tavok::domain::node::valueobjects
