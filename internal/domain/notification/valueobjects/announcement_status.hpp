#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/notification/valueobjects/word.hpp"

namespace tavok::domain::notification::valueobjects {

struct AnnouncementStatusWords {
  // draft, published, expired, deleted
  static const std::set<std::string, std::less<>>& Valid();
};

// Where an announcement stands: draft, published, expired or deleted.
class AnnouncementStatus : public Word<AnnouncementStatusWords> {
 public:
  using Word::Word;
  static AnnouncementStatus Draft() { return AnnouncementStatus("draft"); }
  static AnnouncementStatus Published() { return AnnouncementStatus("published"); }
  static AnnouncementStatus Expired() { return AnnouncementStatus("expired"); }
  static AnnouncementStatus Deleted() { return AnnouncementStatus("deleted"); }

  bool IsDraft() const { return Is("draft"); }
  bool IsPublished() const { return Is("published"); }
  bool IsExpired() const { return Is("expired"); }
  bool IsDeleted() const { return Is("deleted"); }

  // Whether the status machine lets this status become `target`; a text
  // outside the set has no transitions.
  bool CanTransitionTo(const AnnouncementStatus& target) const;
};

// The status machine: draft to published or deleted, published to expired
// or deleted, expired to published or deleted, deleted to nothing.
const std::map<std::string, std::vector<AnnouncementStatus>, std::less<>>& AnnouncementStatusTransitions();

// Throws errors::Error "invalid announcement status: <value>".
AnnouncementStatus NewAnnouncementStatus(std::string_view value);

}  // namespace tavok::domain::notification::valueobjects
