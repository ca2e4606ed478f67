#pragma once

#include <memory>

#include "internal/domain/resource/repository.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

using ::tavok::shared::Context;

// Resource groups in the resource_groups table. Every operation but Delete
// runs on a pooled session of its own under the caller's context; Delete
// joins the transaction the context carries, so a group and the references
// to it go in one. Deleted rows are invisible to every statement. Missing
// groups are null pointers; a stale save is ErrVersionConflict, a taken sid
// the conflict error "resource group already exists", a second delete the
// not-found error "resource group". Thread-safe.
class ResourceGroupRepositoryImpl : public domain::resource::Repository {
 public:
  // changes: where its writes are announced (kind "resource_group").
  ResourceGroupRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                              std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  void Create(const Context& ctx, domain::resource::ResourceGroup& group) override;
  void Delete(const Context& ctx, std::uint64_t id) override;
  bool ExistsByName(const Context& ctx, std::string_view name) override;
  domain::resource::ResourceGroupPtr GetByID(const Context& ctx, std::uint64_t id) override;
  std::vector<domain::resource::ResourceGroupPtr> GetByIDs(const Context& ctx,
                                                           const std::vector<std::uint64_t>& ids) override;
  std::vector<domain::resource::ResourceGroupPtr> GetByPlanID(const Context& ctx, std::uint64_t plan_id) override;
  domain::resource::ResourceGroupPtr GetBySID(const Context& ctx, std::string_view sid) override;
  std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) override;
  domain::resource::GroupPage List(const Context& ctx, const domain::resource::ListFilter& filter) override;
  void Update(const Context& ctx, const domain::resource::ResourceGroup& group) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
};

}  // namespace tavok::infrastructure::repository
