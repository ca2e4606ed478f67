/*
 * Snapshots a new account into a command on the caller's thread, then posts a task to the lane
 * that hands this command to the notifier under a 30-second limit.
 */
#include "internal/application/user/usecases/new_user_notice.hpp"

#include <chrono>
#include <utility>

#include "internal/domain/user/user.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::user {

namespace {
constexpr std::chrono::seconds kNotifyTimeout{30};
}  // namespace

void AnnounceNewUser(const std::shared_ptr<AdminNewUserNotifier>& notifier, shared::utils::TaskLane& tasks,
                     const domain::user::User& user, std::string source, const shared::logger::LoggerPtr& logger) {
  if (!notifier) return;
  // Every field is read before the post, and the task owns the command and its own shares of
  // notifier and logger, so it never touches the user, which may be gone by then.
  AdminNewUserCommand cmd{user.ID(),         user.SID(),      user.Email().String(), user.Name().String(),
                          std::move(source), user.CreatedAt()};
  // Fresh context: the request may end before the notice is out.
  tasks.Post([notifier, logger, cmd = std::move(cmd)] {
    // A throw ends here as a warning and does not leave the task.
    if (auto failure = shared::errors::Capture(
            [&] { notifier->NotifyNewUser(shared::Context::Background().WithTimeout(kNotifyTimeout), cmd); })) {
      logger->Warn("failed to notify admins about new user", "user_id", cmd.UserID, "error", failure);
    }
  });
}

}  // namespace tavok::application::user
