#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/domain/notification/valueobjects/word.hpp"

namespace tavok::domain::notification::valueobjects {

struct NotificationTypeWords {
  // system, activity, subscription, template, announcement
  static const std::set<std::string, std::less<>>& Valid();
};

// What a notification is about: system, activity, subscription, template
// or announcement (a copy of a published announcement).
class NotificationType : public Word<NotificationTypeWords> {
 public:
  using Word::Word;
  static NotificationType System() { return NotificationType("system"); }
  static NotificationType Activity() { return NotificationType("activity"); }
  static NotificationType Subscription() { return NotificationType("subscription"); }
  static NotificationType Template() { return NotificationType("template"); }
  static NotificationType Announcement() { return NotificationType("announcement"); }

  bool IsSystem() const { return Is("system"); }
  bool IsActivity() const { return Is("activity"); }
  bool IsSubscription() const { return Is("subscription"); }
  bool IsTemplate() const { return Is("template"); }
  bool IsAnnouncement() const { return Is("announcement"); }
};

// Throws errors::Error "invalid notification type: <value>".
NotificationType NewNotificationType(std::string_view value);

}  // namespace tavok::domain::notification::valueobjects
