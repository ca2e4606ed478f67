#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/user/repository.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Provider accounts in the oauth_accounts table, deleted physically; one
// row per (provider, provider user id). Missing rows are the application
// error "oauth account not found" (not found, 404), except for the lookup by
// provider identity, which answers nothing. Thread-safe.
class OAuthAccountRepository : public domain::user::OAuthAccountRepository {
 public:
  explicit OAuthAccountRepository(std::shared_ptr<shared::db::Database> db);

  // A second account for the same provider identity is refused by the
  // unique index ("failed to create oauth account: ...").
  void Create(domain::user::OAuthAccount& account) override;
  domain::user::OAuthAccount GetByID(std::uint64_t id) override;
  std::optional<domain::user::OAuthAccount> GetByProviderAndUserID(std::string_view provider,
                                                                   std::string_view provider_user_id) override;
  std::vector<domain::user::OAuthAccount> GetByUserID(std::uint64_t user_id) override;
  void Update(const domain::user::OAuthAccount& account) override;
  void Delete(std::uint64_t id) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
};

}  // namespace tavok::infrastructure::repository
