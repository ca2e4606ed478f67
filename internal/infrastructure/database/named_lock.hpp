#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/application/user/usecases/admin_grant_lock.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::database {

// A lock named on the database server (GET_LOCK / RELEASE_LOCK, which MySQL
// 8 and MariaDB both offer), so every process on the same database shares
// it. Within one process callers first queue on a mutex, so that at most one
// pooled session per process waits on the server: waiters cannot use up
// the pool the holder needs for its own statements. The lock holds a
// session of its own (db::Tx::Own) for as long as fn runs: the server frees
// the lock with that session. Thread-safe.
class NamedLock : public application::user::AdminGrantLock {
 public:
  // The name of the first-administrator decision.
  static constexpr const char* kFirstAdminLockName = "tavok:first_admin";

  NamedLock(std::shared_ptr<shared::db::Database> db, std::string name,
            std::chrono::seconds timeout = std::chrono::seconds(10));

  // Throws errors::Error "timed out waiting for lock <name>" or "failed to
  // acquire lock <name>: ..." without running fn.
  void WithLock(const shared::Context& ctx, const std::function<void()>& fn) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  std::string name_;
  std::chrono::seconds timeout_;
  // The in-process queue: a flag under a mutex, waited for with a time-out
  // on a condition variable (a timed mutex would do the same, but thread
  // checkers cannot see its timed lock and report every holder as a race).
  std::mutex local_mu_;
  std::condition_variable local_cv_;
  bool local_held_ = false;
};

}  // namespace tavok::infrastructure::database
