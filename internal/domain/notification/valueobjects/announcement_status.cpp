/*
 * Holds the accepted status words and the table of allowed moves between them. Creation from text
 * checks the words, while the transition test looks up the current word and searches its targets.
 */
#include "internal/domain/notification/valueobjects/announcement_status.hpp"

#include <algorithm>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::notification::valueobjects {

const std::set<std::string, std::less<>>& AnnouncementStatusWords::Valid() {
  static const std::set<std::string, std::less<>> words = {"draft", "published", "expired", "deleted"};
  return words;
}

const std::map<std::string, std::vector<AnnouncementStatus>, std::less<>>& AnnouncementStatusTransitions() {
  // Built once, on the first call. No status lists itself, so published to published is refused,
  // while expired to published is allowed.
  static const std::map<std::string, std::vector<AnnouncementStatus>, std::less<>> transitions = {
      {"draft", {AnnouncementStatus::Published(), AnnouncementStatus::Deleted()}},
      {"published", {AnnouncementStatus::Expired(), AnnouncementStatus::Deleted()}},
      {"expired", {AnnouncementStatus::Published(), AnnouncementStatus::Deleted()}},
      {"deleted", {}},
  };
  return transitions;
}

bool AnnouncementStatus::CanTransitionTo(const AnnouncementStatus& target) const {
  const auto& transitions = AnnouncementStatusTransitions();
  const auto it = transitions.find(String());
  // The end test must come first, since a text without an entry leaves no target list to search;
  // the answer is then false.
  return it != transitions.end() && std::find(it->second.begin(), it->second.end(), target) != it->second.end();
}

AnnouncementStatus NewAnnouncementStatus(std::string_view value) {
  AnnouncementStatus status{std::string(value)};
  if (!status.IsValid())
    throw ::tavok::shared::errors::Error("invalid announcement status: " + ::tavok::shared::utils::Echo(value));
  return status;
}

}  // namespace tavok::domain::notification::valueobjects
