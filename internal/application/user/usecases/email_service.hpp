#pragma once

#include <string>

namespace tavok::application::user {

// Account mail as the user use cases need it. Each call sends one mail and
// throws "failed to send email: ..." when it cannot.
class EmailService {
 public:
  virtual ~EmailService() = default;
  virtual void SendVerificationEmail(const std::string& to, const std::string& token) = 0;
  virtual void SendPasswordResetEmail(const std::string& to, const std::string& token) = 0;
  virtual void SendPasswordChangedEmail(const std::string& to) = 0;
};

}  // namespace tavok::application::user
