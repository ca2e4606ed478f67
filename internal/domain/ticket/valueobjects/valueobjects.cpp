/*
 * Holds the fixed vocabularies behind the three ticket value objects and answers membership,
 * service-level hours and permitted status moves from them. The value objects accept whatever text
 * they are given, so a caller learns about a bad value by asking IsValid. Matching is exact and
 * case-sensitive throughout.
 */
#include <algorithm>
#include <string_view>

#include "internal/domain/ticket/valueobjects/category.hpp"
#include "internal/domain/ticket/valueobjects/priority.hpp"
#include "internal/domain/ticket/valueobjects/ticket_status.hpp"

namespace tavok::domain::ticket::valueobjects {

namespace {

bool Contains(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

struct PriorityEntry {
  std::string_view name;
  int sla_hours;
};

// Both ValidPriorities and GetSLAHours read this table, so a priority added here is valid and has
// its hours at once.
constexpr PriorityEntry kPriorities[] = {{"low", 72}, {"medium", 24}, {"high", 8}, {"urgent", 2}};

struct Transition {
  std::string_view from;
  std::string_view to;
};

// A pair absent from this table is refused, which includes staying put: "closed" to "closed" has
// no row.
constexpr Transition kTransitions[] = {
    {"open", "in_progress"},   {"open", "resolved"},        {"open", "closed"},       {"in_progress", "resolved"},
    {"in_progress", "closed"}, {"reopened", "in_progress"}, {"reopened", "resolved"}, {"reopened", "closed"},
    {"resolved", "closed"},    {"resolved", "reopened"},    {"closed", "reopened"},
};

}  // namespace

const std::vector<std::string>& ValidCategories() {
  static const std::vector<std::string> values = {"technical", "account", "billing", "feature", "complaint", "other"};
  return values;
}

bool Category::IsValid() const { return Contains(ValidCategories(), value_); }

const std::vector<std::string>& ValidPriorities() {
  // Built from kPriorities on the first call and kept for the life of the program, so the returned
  // reference stays valid.
  static const std::vector<std::string> values = [] {
    std::vector<std::string> names;
    for (const auto& p : kPriorities) names.emplace_back(p.name);
    return names;
  }();
  return values;
}

bool Priority::IsValid() const { return Contains(ValidPriorities(), value_); }

// For "high" the scan stops at the third row and gives 8; "High" matches no row and gives 0, which
// is no real deadline.
int Priority::GetSLAHours() const {
  for (const auto& p : kPriorities)
    if (p.name == value_) return p.sla_hours;
  return 0;
}

const std::vector<std::string>& ValidTicketStatuses() {
  static const std::vector<std::string> values = {"open", "in_progress", "resolved", "closed", "reopened"};
  return values;
}

bool TicketStatus::IsValid() const { return Contains(ValidTicketStatuses(), value_); }

// From "resolved", a target of "reopened" finds its row and gives true, while "in_progress" finds
// none and gives false.
bool TicketStatus::CanTransitionTo(const TicketStatus& target) const {
  return std::any_of(std::begin(kTransitions), std::end(kTransitions),
                     [&](const Transition& t) { return t.from == value_ && t.to == target.value_; });
}

}  // namespace tavok::domain::ticket::valueobjects
