#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/db/transaction.hpp"

namespace tavok::application::invalidation {
class InvalidationPublisher;
}

namespace tavok::infrastructure::repository {

// A store's announcements of what it wrote, on the invalidation channel,
// so that what other parts keep derived from the rows is dropped in every
// process. A write that joins the caller's transaction is announced once
// that commits (and not at all when it rolls back); one on a session of its
// own at once. Without a publisher (a store built bare, as in the stores'
// own tests) nothing is announced.
class ChangeAnnouncer {
 public:
  ChangeAnnouncer(std::shared_ptr<application::invalidation::InvalidationPublisher> publisher, std::string_view kind);

  void Changed(const shared::Context& ctx, shared::db::Tx tx, std::vector<std::uint64_t> ids,
               std::string_view change) const;

 private:
  std::shared_ptr<application::invalidation::InvalidationPublisher> publisher_;
  std::string kind_;
};

}  // namespace tavok::infrastructure::repository
