#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/domain/notification/valueobjects/word.hpp"

namespace tavok::domain::notification::valueobjects {

struct AnnouncementTypeWords {
  // system, maintenance, event
  static const std::set<std::string, std::less<>>& Valid();
};

// What an announcement is about: system, maintenance or event.
class AnnouncementType : public Word<AnnouncementTypeWords> {
 public:
  using Word::Word;
  static AnnouncementType System() { return AnnouncementType("system"); }
  static AnnouncementType Maintenance() { return AnnouncementType("maintenance"); }
  static AnnouncementType Event() { return AnnouncementType("event"); }

  bool IsSystem() const { return Is("system"); }
  bool IsMaintenance() const { return Is("maintenance"); }
  bool IsEvent() const { return Is("event"); }
};

// Throws errors::Error "invalid announcement type: <value>".
AnnouncementType NewAnnouncementType(std::string_view value);

}  // namespace tavok::domain::notification::valueobjects
