#pragma once

#include <string>
#include <vector>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::notification {

// Something that happened to an entity, kept until the caller takes it.
// No operation of this context records one yet; the list exists so that
// callers can already drain it.
struct DomainEvent {
  std::string Name;
  ::tavok::shared::Instant OccurredAt{};
};

// The events an entity holds until its caller takes them.
class PendingEvents {
 public:
  // The events, leaving none behind.
  std::vector<DomainEvent> Take() {
    std::vector<DomainEvent> events;
    events.swap(events_);
    return events;
  }
  void Clear() { events_.clear(); }

 private:
  std::vector<DomainEvent> events_;
};

}  // namespace tavok::domain::notification
