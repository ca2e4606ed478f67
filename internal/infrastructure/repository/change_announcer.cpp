/*
 * Builds an invalidation event for written rows and publishes it at once or leaves it to the
 * caller's commit.
 */
#include "internal/infrastructure/repository/change_announcer.hpp"

#include <utility>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::infrastructure::repository {

ChangeAnnouncer::ChangeAnnouncer(std::shared_ptr<application::invalidation::InvalidationPublisher> publisher,
                                 std::string_view kind)
    : publisher_(std::move(publisher)), kind_(kind) {}

void ChangeAnnouncer::Changed(const shared::Context& ctx, shared::db::Tx tx, std::vector<std::uint64_t> ids,
                              std::string_view change) const {
  if (!publisher_) return;
  application::invalidation::InvalidationEvent event{kind_, std::move(ids), std::string(change), {}};
  // The callable may run after Changed has returned, so it owns the event and shares the
  // publisher; the background context spares it from depending on a caller's context that may have
  // ended.
  auto announce = [publisher = publisher_, event = std::move(event)] {
    publisher->Publish(shared::Context::Background(), event);
  };
  if (tx == shared::db::Tx::Own) {
    announce();
  } else {
    shared::db::AfterCommit(ctx, std::move(announce));
  }
}

}  // namespace tavok::infrastructure::repository
