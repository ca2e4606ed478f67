#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/user/usecases/email_service.hpp"

namespace tavok::testing {

// Account mail that is only written down, for tests that check what would
// have been sent.
class RecordingEmailService : public application::user::EmailService {
 public:
  struct Mail {
    std::string kind, to, token;
  };
  // While set, every send throws as an unreachable server would, and
  // nothing is written down.
  std::atomic<bool> fail{false};

  void SendVerificationEmail(const std::string& to, const std::string& token) override { Add({"verify", to, token}); }
  void SendPasswordResetEmail(const std::string& to, const std::string& token) override { Add({"reset", to, token}); }
  void SendPasswordChangedEmail(const std::string& to) override { Add({"changed", to, ""}); }
  std::vector<Mail> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Add(Mail m) {
    if (fail) throw std::runtime_error("failed to send email: connection refused");
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(m));
  }
  mutable std::mutex mu_;
  std::vector<Mail> sent_;
};

}  // namespace tavok::testing
