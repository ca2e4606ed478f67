#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// API tokens in the subscription_tokens table (rows are deleted for good).
// Every operation joins the transaction the context carries. A missing row
// on a lookup is std::nullopt; Update of a missing row does nothing; Delete
// of one throws the not-found application error "subscription token not
// found". Thread-safe.
class SubscriptionTokenRepositoryImpl : public domain::subscription::SubscriptionTokenRepository {
 public:
  SubscriptionTokenRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  // A token inserted inactive is stored active.
  void Create(const shared::Context& ctx, domain::subscription::SubscriptionToken& token) override;
  std::optional<domain::subscription::SubscriptionToken> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::subscription::SubscriptionToken> GetByTokenHash(const shared::Context& ctx,
                                                                        std::string_view hash) override;
  std::vector<domain::subscription::SubscriptionToken> GetBySubscriptionID(const shared::Context& ctx,
                                                                           std::uint64_t subscription_id) override;
  std::vector<domain::subscription::SubscriptionToken> GetActiveBySubscriptionID(
      const shared::Context& ctx, std::uint64_t subscription_id) override;
  void Update(const shared::Context& ctx, const domain::subscription::SubscriptionToken& token) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  std::int64_t RevokeAllBySubscriptionID(const shared::Context& ctx, std::uint64_t subscription_id) override;
  void DeleteExpiredTokens(const shared::Context& ctx) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
