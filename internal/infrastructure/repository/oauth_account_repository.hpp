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
// row per (provider, provider user id). Transactions: every operation takes
// a session of its own (db::Tx::Own). Missing rows: the application error
// "oauth account not found" (not found, 404), except for the lookup by
// provider identity, which answers nothing. Thread-safe.
class OAuthAccountRepository : public domain::user::OAuthAccountRepository {
 public:
  explicit OAuthAccountRepository(std::shared_ptr<shared::db::Database> db);

  // A second account for the same provider identity is refused by the
  // unique index ("failed to create oauth account: ...").
  void Create(const shared::Context& ctx, domain::user::OAuthAccount& account) override;
  domain::user::OAuthAccount GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::user::OAuthAccount> GetByProviderAndUserID(const shared::Context& ctx,
                                                                   std::string_view provider,
                                                                   std::string_view provider_user_id) override;
  std::vector<domain::user::OAuthAccount> GetByUserID(const shared::Context& ctx, std::uint64_t user_id) override;
  void Update(const shared::Context& ctx, const domain::user::OAuthAccount& account) override;
  void RecordLogin(const shared::Context& ctx, std::uint64_t id, shared::Instant at) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
};

}  // namespace tavok::infrastructure::repository
