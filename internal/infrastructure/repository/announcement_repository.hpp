#pragma once

#include <memory>

#include "internal/domain/notification/repository.hpp"
#include "internal/infrastructure/persistence/mappers/notification_mappers.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Announcements in the announcements table. Transactions: every operation
// takes a session of its own (db::Tx::Own), also inside a
// RunInTransaction. Missing rows: lookups answer std::nullopt; Update,
// Delete and IncrementViewCount throw the not-found AppError "announcement
// not found". Writes on a row that exists but holds the values already
// stored still find it. Thread-safe.
class AnnouncementRepositoryImpl : public domain::notification::AnnouncementRepository {
 public:
  AnnouncementRepositoryImpl(std::shared_ptr<shared::db::Database> db,
                             persistence::mappers::AnnouncementMapperImpl mapper = {});

  void Create(const shared::Context& ctx, domain::notification::Announcement& announcement) override;
  std::optional<domain::notification::Announcement> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  // Sets updated_at to the time of the write.
  void Update(const shared::Context& ctx, const domain::notification::Announcement& announcement) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  domain::notification::Page<domain::notification::Announcement> List(const shared::Context& ctx, int limit,
                                                                      int offset) override;
  domain::notification::Page<domain::notification::Announcement> FindBySpecification(
      const shared::Context& ctx, const domain::notification::Specification<domain::notification::Announcement>& spec,
      int limit, int offset) override;
  void IncrementViewCount(const shared::Context& ctx, std::uint64_t id) override;
  domain::notification::Page<domain::notification::Announcement> FindByStatus(
      const shared::Context& ctx, const domain::notification::valueobjects::AnnouncementStatus& status, int limit,
      int offset) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::AnnouncementMapperImpl mapper_;
};

}  // namespace tavok::infrastructure::repository
