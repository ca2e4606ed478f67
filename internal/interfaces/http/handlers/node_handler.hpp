#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/application/node/usecases/create_node_use_cases.hpp"
#include "internal/application/node/usecases/node_query_use_cases.hpp"
#include "internal/application/node/usecases/update_node_use_cases.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::interfaces::http::handlers {

// The path parameter "id" as a node's public id. Throws the validation
// errors "node ID is required" and "invalid node ID format, expected
// node_xxxxx".
std::string ParseNodeSID(const Context& c);

// The signed-in caller's id. Throws 401 "user not authenticated" when none
// is set and "invalid user ID in context" when the value is not an id.
std::uint64_t GetNodeCallerID(const Context& c);

// The administrator's node routes under /nodes.
class NodeHandler {
 public:
  NodeHandler(std::shared_ptr<application::node::CreateNodeExecutor> create,
              std::shared_ptr<application::node::GetNodeExecutor> get,
              std::shared_ptr<application::node::UpdateNodeExecutor> update,
              std::shared_ptr<application::node::DeleteNodeExecutor> remove,
              std::shared_ptr<application::node::ListNodesExecutor> list,
              std::shared_ptr<application::node::GenerateNodeTokenExecutor> token,
              std::shared_ptr<application::node::GenerateNodeInstallScriptExecutor> install, std::string api_url,
              shared::logger::LoggerPtr logger);

  void CreateNode(Context& c) const;        // POST /nodes: 201
  void GetNode(Context& c) const;           // GET /nodes/:id
  void UpdateNode(Context& c) const;        // PUT /nodes/:id
  void UpdateNodeStatus(Context& c) const;  // PATCH /nodes/:id/status
  void DeleteNode(Context& c) const;        // DELETE /nodes/:id: 204
  void ListNodes(Context& c) const;         // GET /nodes
  void GenerateToken(Context& c) const;     // POST /nodes/:id/tokens
  void GetInstallScript(Context& c) const;  // GET /nodes/:id/install-script

 private:
  std::shared_ptr<application::node::CreateNodeExecutor> create_;
  std::shared_ptr<application::node::GetNodeExecutor> get_;
  std::shared_ptr<application::node::UpdateNodeExecutor> update_;
  std::shared_ptr<application::node::DeleteNodeExecutor> delete_;
  std::shared_ptr<application::node::ListNodesExecutor> list_;
  std::shared_ptr<application::node::GenerateNodeTokenExecutor> token_;
  std::shared_ptr<application::node::GenerateNodeInstallScriptExecutor> install_;
  std::string api_url_;
  shared::logger::LoggerPtr log_;
};

// A user's routes over the user's own nodes under /user/nodes.
class UserNodeHandler {
 public:
  UserNodeHandler(std::shared_ptr<application::node::CreateUserNodeExecutor> create,
                  std::shared_ptr<application::node::ListUserNodesExecutor> list,
                  std::shared_ptr<application::node::GetUserNodeExecutor> get,
                  std::shared_ptr<application::node::UpdateUserNodeExecutor> update,
                  std::shared_ptr<application::node::DeleteUserNodeExecutor> remove,
                  std::shared_ptr<application::node::RegenerateUserNodeTokenExecutor> regenerate,
                  std::shared_ptr<application::node::GetUserNodeUsageExecutor> usage,
                  std::shared_ptr<application::node::GetUserNodeInstallScriptExecutor> install, std::string api_url,
                  shared::logger::LoggerPtr logger);

  void CreateNode(Context& c) const;        // POST /user/nodes: 201
  void ListNodes(Context& c) const;         // GET /user/nodes
  void GetUsage(Context& c) const;          // GET /user/nodes/usage
  void GetNode(Context& c) const;           // GET /user/nodes/:id
  void UpdateNode(Context& c) const;        // PUT /user/nodes/:id
  void DeleteNode(Context& c) const;        // DELETE /user/nodes/:id: 204
  void RegenerateToken(Context& c) const;   // POST /user/nodes/:id/regenerate-token
  void GetInstallScript(Context& c) const;  // GET /user/nodes/:id/install-script

 private:
  std::shared_ptr<application::node::CreateUserNodeExecutor> create_;
  std::shared_ptr<application::node::ListUserNodesExecutor> list_;
  std::shared_ptr<application::node::GetUserNodeExecutor> get_;
  std::shared_ptr<application::node::UpdateUserNodeExecutor> update_;
  std::shared_ptr<application::node::DeleteUserNodeExecutor> delete_;
  std::shared_ptr<application::node::RegenerateUserNodeTokenExecutor> regenerate_;
  std::shared_ptr<application::node::GetUserNodeUsageExecutor> usage_;
  std::shared_ptr<application::node::GetUserNodeInstallScriptExecutor> install_;
  std::string api_url_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
