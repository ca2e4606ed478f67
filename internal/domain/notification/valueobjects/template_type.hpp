#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/domain/notification/valueobjects/word.hpp"

namespace tavok::domain::notification::valueobjects {

struct TemplateTypeWords {
  // subscription_expiring, system_maintenance, welcome
  static const std::set<std::string, std::less<>>& Valid();
};

// What a notification template is for, and the key it is rendered by:
// subscription_expiring, system_maintenance or welcome.
class TemplateType : public Word<TemplateTypeWords> {
 public:
  using Word::Word;
  static TemplateType SubscriptionExpiring() { return TemplateType("subscription_expiring"); }
  static TemplateType SystemMaintenance() { return TemplateType("system_maintenance"); }
  static TemplateType Welcome() { return TemplateType("welcome"); }

  bool IsSubscriptionExpiring() const { return Is("subscription_expiring"); }
  bool IsSystemMaintenance() const { return Is("system_maintenance"); }
  bool IsWelcome() const { return Is("welcome"); }
};

// Throws errors::Error "invalid template type: <value>".
TemplateType NewTemplateType(std::string_view value);

}  // namespace tavok::domain::notification::valueobjects
