#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/application/resource/dto/resource_group_dto.hpp"
#include "internal/domain/resource/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class TransactionManager;
}
namespace tavok::domain::forward {
class Repository;
}

namespace tavok::application::resource {

using ::tavok::shared::Context;

struct CreateResourceGroupRequest {
  std::string Name;
  std::string PlanSID;
  std::string Description;
};

// An absent field is left as it is.
struct UpdateResourceGroupRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
};

struct ListResourceGroupsRequest {
  std::optional<std::string> PlanSID;
  std::optional<std::string> Status;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

// The refusals these use cases throw as they are, never wrapped, are those
// of domain/resource/errors.hpp, the plan's "plan not found" (400) and the
// update's shared::utils::TextRuleError for a changed text against its rule;
// every other failure is wrapped in the words of its step. A group is
// answered with its plan's public id, empty when the plan is gone.

// A group of any existing plan, whatever the plan's type or status, under a
// name no live group has.
class CreateResourceGroupUseCase {
 public:
  CreateResourceGroupUseCase(std::shared_ptr<domain::resource::Repository> groups,
                             std::shared_ptr<domain::subscription::PlanRepository> plans,
                             ::tavok::shared::logger::LoggerPtr logger);
  dto::ResourceGroupResponse Execute(const Context& ctx, const CreateResourceGroupRequest& req) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

class GetResourceGroupUseCase {
 public:
  GetResourceGroupUseCase(std::shared_ptr<domain::resource::Repository> groups,
                          std::shared_ptr<domain::subscription::PlanRepository> plans,
                          ::tavok::shared::logger::LoggerPtr logger);
  dto::ResourceGroupResponse ExecuteBySID(const Context& ctx, std::string_view sid) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Newest first. A plan id that names no plan filters nothing; a status is
// compared as given. The plans of a page are read in one query.
class ListResourceGroupsUseCase {
 public:
  ListResourceGroupsUseCase(std::shared_ptr<domain::resource::Repository> groups,
                            std::shared_ptr<domain::subscription::PlanRepository> plans,
                            ::tavok::shared::logger::LoggerPtr logger);
  dto::ListResourceGroupsResponse Execute(const Context& ctx, const ListResourceGroupsRequest& req) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Renames and re-describes; the group is saved under its version check
// even when nothing changed, so a concurrent change is refused (409).
class UpdateResourceGroupUseCase {
 public:
  UpdateResourceGroupUseCase(std::shared_ptr<domain::resource::Repository> groups,
                             std::shared_ptr<domain::subscription::PlanRepository> plans,
                             ::tavok::shared::logger::LoggerPtr logger);
  dto::ResourceGroupResponse ExecuteBySID(const Context& ctx, std::string_view sid,
                                          const UpdateResourceGroupRequest& req) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

class UpdateResourceGroupStatusUseCase {
 public:
  UpdateResourceGroupStatusUseCase(std::shared_ptr<domain::resource::Repository> groups,
                                   std::shared_ptr<domain::subscription::PlanRepository> plans,
                                   ::tavok::shared::logger::LoggerPtr logger);
  dto::ResourceGroupResponse ActivateBySID(const Context& ctx, std::string_view sid) const;
  dto::ResourceGroupResponse DeactivateBySID(const Context& ctx, std::string_view sid) const;

 private:
  dto::ResourceGroupResponse Change(const Context& ctx, std::string_view sid, bool activate) const;

  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  ::tavok::shared::logger::LoggerPtr log_;
};

// Drops the group from every forward rule's group list and deletes it, in
// one transaction: either both happen or neither. Nodes and forward agents keep
// their references, which grant nothing once the group is gone. A group
// with members is deleted all the same.
class DeleteResourceGroupUseCase {
 public:
  DeleteResourceGroupUseCase(std::shared_ptr<domain::resource::Repository> groups,
                             std::shared_ptr<domain::forward::Repository> rules,
                             std::shared_ptr<::tavok::shared::db::TransactionManager> tx,
                             ::tavok::shared::logger::LoggerPtr logger);
  void ExecuteBySID(const Context& ctx, std::string_view sid) const;

 private:
  std::shared_ptr<domain::resource::Repository> groups_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<::tavok::shared::db::TransactionManager> tx_;
  ::tavok::shared::logger::LoggerPtr log_;
};

namespace detail {
// The live group with the public id: ErrGroupNotFound when there is none,
// "failed to get resource group: ..." when the read fails.
domain::resource::ResourceGroupPtr MustGetGroup(domain::resource::Repository& groups, const Context& ctx,
                                                std::string_view sid, const ::tavok::shared::logger::LoggerPtr& log,
                                                std::string_view sid_key = "sid");
}  // namespace detail

}  // namespace tavok::application::resource
