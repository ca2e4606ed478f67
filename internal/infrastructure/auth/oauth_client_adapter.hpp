#pragma once

#include <memory>
#include <string>

#include "internal/application/user/usecases/oauth_ports.hpp"

namespace tavok::infrastructure::auth {

class OAuthProviderClient;

// Lets the sign-in use cases reach one provider client through their own
// ports; one instance serves both OAuthClient and OAuthCallbackClient.
class OAuthClientAdapter : public application::user::OAuthCallbackClient {
 public:
  explicit OAuthClientAdapter(std::shared_ptr<const OAuthProviderClient> client);

  application::user::AuthURLResult GetAuthURL(const std::string& state) override;
  std::string ExchangeCode(const shared::Context& ctx, const std::string& code,
                           const std::string& code_verifier) override;
  application::user::OAuthUserInfo GetUserInfo(const shared::Context& ctx, const std::string& access_token) override;

 private:
  std::shared_ptr<const OAuthProviderClient> client_;
};

}  // namespace tavok::infrastructure::auth
