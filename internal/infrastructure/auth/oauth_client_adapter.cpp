/*
 * Forwards the sign-in ports to one provider client and moves its results into the application
 * layer's own types. Nothing is caught here, so the client's exceptions reach the use case
 * unchanged.
 */
#include "internal/infrastructure/auth/oauth_client_adapter.hpp"

#include "internal/infrastructure/auth/oauth_provider_client.hpp"

namespace tavok::infrastructure::auth {

// The client must not be null, since every method dereferences it.
OAuthClientAdapter::OAuthClientAdapter(std::shared_ptr<const OAuthProviderClient> client)
    : client_(std::move(client)) {}

application::user::AuthURLResult OAuthClientAdapter::GetAuthURL(const std::string& state) {
  AuthURLResult r = client_->GetAuthURL(state);
  return {std::move(r.URL), std::move(r.CodeVerifier)};
}

std::string OAuthClientAdapter::ExchangeCode(const shared::Context& ctx, const std::string& code,
                                             const std::string& code_verifier) {
  return client_->ExchangeCode(ctx, code, code_verifier);
}

application::user::OAuthUserInfo OAuthClientAdapter::GetUserInfo(const shared::Context& ctx,
                                                                 const std::string& access_token) {
  // The unqualified OAuthUserInfo is this namespace's struct, not the port's. A field added to
  // both must also be moved below, or it keeps its default.
  OAuthUserInfo in = client_->GetUserInfo(ctx, access_token);
  application::user::OAuthUserInfo out;
  out.Email = std::move(in.Email);
  out.Name = std::move(in.Name);
  out.Picture = std::move(in.Picture);
  out.EmailVerified = in.EmailVerified;
  out.Provider = std::move(in.Provider);
  out.ProviderID = std::move(in.ProviderID);
  return out;
}

}  // namespace tavok::infrastructure::auth
