#pragma once

#include <memory>
#include <string>

#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::user {

struct LogoutCommand {
  std::string SessionID;
};

// Ends a session: its refresh token is refused from then on. Access tokens
// already issued stay usable until they expire.
class LogoutUseCase {
 public:
  LogoutUseCase(std::shared_ptr<domain::user::SessionRepository> sessions, shared::logger::LoggerPtr logger);

  // Throws "failed to logout: ..." (a session already gone included).
  void Execute(const shared::Context& ctx, const LogoutCommand& cmd) const;

 private:
  std::shared_ptr<domain::user::SessionRepository> sessions_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::application::user
