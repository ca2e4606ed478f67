#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::shared::utils {
class TaskLane;
}
namespace tavok::domain::user {
class User;
}

namespace tavok::application::user {

struct AdminNewUserCommand {
  std::uint64_t UserID = 0;
  std::string UserSID;
  std::string Email;
  std::string Name;
  // How the account came: empty for a registration with a password (and
  // for an administrator's creation), the provider ("github", "google")
  // for a sign-up through it.
  std::string Source;
  shared::Instant CreatedAt;
};

// Tells administrators about an account made for them to see.
class AdminNewUserNotifier {
 public:
  virtual ~AdminNewUserNotifier() = default;
  virtual void NotifyNewUser(const shared::Context& ctx, const AdminNewUserCommand& cmd) = 0;
};

// The notice of a stored new account, run on tasks with a fresh context
// (30 s) that the request does not wait for; its failure is logged as
// "failed to notify admins about new user". Nothing without a notifier.
void AnnounceNewUser(const std::shared_ptr<AdminNewUserNotifier>& notifier, shared::utils::TaskLane& tasks,
                     const domain::user::User& user, std::string source, const shared::logger::LoggerPtr& logger);

}  // namespace tavok::application::user
