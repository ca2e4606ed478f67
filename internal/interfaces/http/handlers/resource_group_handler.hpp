#pragma once

#include <memory>

#include "internal/application/resource/usecases/manage_resource_group_forward_use_cases.hpp"
#include "internal/application/resource/usecases/manage_resource_group_nodes_use_case.hpp"
#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// The /admin/resource-groups routes: the groups themselves and their
// members (nodes, forward agents, forward rules).
// Path ids must carry the prefix "rg" (400 otherwise, before anything is
// read); bodies that break their rules answer 400 validation_error "Invalid
// request body"; list pages default to 1 and 20 (a page size above 100
// reads as 20). The use cases' refusals answer with their own status and
// words; any other failure is logged here and answered through the
// envelope.
class ResourceGroupHandler {
 public:
  struct UseCases {
    std::shared_ptr<application::resource::CreateResourceGroupUseCase> Create;
    std::shared_ptr<application::resource::GetResourceGroupUseCase> Get;
    std::shared_ptr<application::resource::ListResourceGroupsUseCase> List;
    std::shared_ptr<application::resource::UpdateResourceGroupUseCase> Update;
    std::shared_ptr<application::resource::DeleteResourceGroupUseCase> Delete;
    std::shared_ptr<application::resource::UpdateResourceGroupStatusUseCase> UpdateStatus;
    std::shared_ptr<application::resource::ManageResourceGroupNodesUseCase> ManageNodes;
    std::shared_ptr<application::resource::ManageResourceGroupForwardAgentsUseCase> ManageAgents;
    std::shared_ptr<application::resource::ManageResourceGroupForwardRulesUseCase> ManageRules;
  };

  ResourceGroupHandler(UseCases use_cases, shared::logger::LoggerPtr log);

  void Create(Context& c) const;       // POST /admin/resource-groups: 201
  void List(Context& c) const;         // GET /admin/resource-groups
  void Get(Context& c) const;          // GET /admin/resource-groups/:id
  void Update(Context& c) const;       // PATCH /admin/resource-groups/:id
  void Delete(Context& c) const;       // DELETE /admin/resource-groups/:id: 204
  void Activate(Context& c) const;     // POST /admin/resource-groups/:id/activate
  void Deactivate(Context& c) const;   // POST /admin/resource-groups/:id/deactivate
  void AddNodes(Context& c) const;     // POST /admin/resource-groups/:id/nodes
  void RemoveNodes(Context& c) const;  // DELETE /admin/resource-groups/:id/nodes (JSON body)
  void ListNodes(Context& c) const;    // GET /admin/resource-groups/:id/nodes
  // The same three for forward agents (/forward-agents) and forward rules
  // (/forward-rules; the list takes order_by and order).
  void AddForwardAgents(Context& c) const;
  void RemoveForwardAgents(Context& c) const;
  void ListForwardAgents(Context& c) const;
  void AddForwardRules(Context& c) const;
  void RemoveForwardRules(Context& c) const;
  void ListForwardRules(Context& c) const;

 private:
  UseCases uc_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
