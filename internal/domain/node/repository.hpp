#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/node/node.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/query/filter.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::node {

// Filter of the node lists. An absent field, an empty text and an empty
// list set no condition.
struct NodeFilter {
  ::tavok::shared::query::BaseFilter BaseFilter;
  std::optional<std::string> Name;    // part of the name (LIKE, wildcards kept)
  std::optional<std::string> Status;  // exact status
  std::optional<std::string> Tag;     // a tag the node carries
  std::optional<std::uint64_t> UserID;
  std::vector<std::uint64_t> GroupIDs;  // in at least one of these groups
  std::optional<bool> AdminOnly;        // true: only nodes without an owner; wins over UserID
};

// The light reference to a node (not the region/tags metadata of a node).
struct NodeMetadata {
  std::uint64_t ID = 0;
  std::string SID;
  std::string Name;
};

struct NodePage {
  std::vector<NodePtr> Nodes;
  std::int64_t Total = 0;  // matching nodes across all pages
};

struct NodePublicIPs {
  std::string IPv4;  // empty when none was reported
  std::string IPv6;
};

// Storage of nodes with their protocol configurations. A node and its
// configuration row are written in one transaction of the repository's own
// (it does not join a transaction carried by the context). Single-node
// reads and writes throw AppError not_found "node not found"; writes throw
// conflict errors for duplicates and for a node changed since it was read.
// Other failures throw plain errors naming the step.
class NodeRepository {
 public:
  virtual ~NodeRepository() = default;

  // Inserts the node and its configuration, then gives the node its id.
  virtual void Create(const ::tavok::shared::Context& ctx, Node& node) = 0;
  // Writes the node where its stored version still equals the version it
  // was read with; the owner and the agent-reported facts are never written
  // here.
  virtual void Update(const ::tavok::shared::Context& ctx, const Node& node) = 0;
  // Removes the node row for good and soft-deletes its configuration rows.
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;

  virtual NodePtr GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual NodePtr GetBySID(const ::tavok::shared::Context& ctx, std::string_view sid) = 0;
  // By the stored hash of the agent token (never the plain token).
  virtual NodePtr GetByToken(const ::tavok::shared::Context& ctx, std::string_view token_hash) = 0;
  // Keys without a node are skipped.
  virtual std::vector<NodePtr> GetByIDs(const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& ids) = 0;
  virtual std::vector<NodePtr> GetBySIDs(const ::tavok::shared::Context& ctx, const std::vector<std::string>& sids) = 0;

  virtual NodePage List(const ::tavok::shared::Context& ctx, const NodeFilter& filter) = 0;
  // The user's nodes; of the filter only Name, Status and the page and sort
  // fields apply.
  virtual NodePage ListByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id,
                                const NodeFilter& filter) = 0;
  virtual std::int64_t CountByUserID(const ::tavok::shared::Context& ctx, std::uint64_t user_id) = 0;

  virtual bool ExistsByName(const ::tavok::shared::Context& ctx, std::string_view name) = 0;
  virtual bool ExistsByNameExcluding(const ::tavok::shared::Context& ctx, std::string_view name,
                                     std::uint64_t exclude_id) = 0;
  virtual bool ExistsByNameForUser(const ::tavok::shared::Context& ctx, std::string_view name,
                                   std::uint64_t user_id) = 0;
  virtual bool ExistsByNameForUserExcluding(const ::tavok::shared::Context& ctx, std::string_view name,
                                            std::uint64_t user_id, std::uint64_t exclude_id) = 0;
  virtual bool ExistsByAddress(const ::tavok::shared::Context& ctx, std::string_view address, int port) = 0;
  virtual bool ExistsByAddressExcluding(const ::tavok::shared::Context& ctx, std::string_view address, int port,
                                        std::uint64_t exclude_id) = 0;
  virtual bool ExistsByAddressForUser(const ::tavok::shared::Context& ctx, std::string_view address, int port,
                                      std::uint64_t user_id) = 0;
  virtual bool ExistsByAddressForUserExcluding(const ::tavok::shared::Context& ctx, std::string_view address, int port,
                                               std::uint64_t user_id, std::uint64_t exclude_id) = 0;

  // The given SIDs that name no node (in argument order, repeats kept).
  virtual std::vector<std::string> ValidateNodeSIDsExist(const ::tavok::shared::Context& ctx,
                                                         const std::vector<std::string>& sids) = 0;
  virtual std::vector<std::string> ValidateNodeSIDsForUser(const ::tavok::shared::Context& ctx,
                                                           const std::vector<std::string>& sids,
                                                           std::uint64_t user_id) = 0;

  // Records an agent contact, at most once per node every 120 seconds; the
  // non-empty facts are written with it.
  virtual void UpdateLastSeenAt(const ::tavok::shared::Context& ctx, std::uint64_t id, std::string_view public_ipv4,
                                std::string_view public_ipv6, std::string_view agent_version, std::string_view platform,
                                std::string_view arch) = 0;
  virtual NodePublicIPs GetPublicIPs(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Writes the non-empty addresses; both empty is a no-op.
  virtual void UpdatePublicIP(const ::tavok::shared::Context& ctx, std::uint64_t id, std::string_view ipv4,
                              std::string_view ipv6) = 0;
  virtual std::vector<NodeMetadata> GetAllMetadata(const ::tavok::shared::Context& ctx) = 0;
  virtual std::vector<NodeMetadata> GetMetadataBySIDs(const ::tavok::shared::Context& ctx,
                                                      const std::vector<std::string>& sids) = 0;
  virtual std::optional<::tavok::shared::Instant> GetLastSeenAt(const ::tavok::shared::Context& ctx,
                                                                std::uint64_t id) = 0;
  // Adds to the node's traffic counter; 0 is a no-op.
  virtual void IncrementTraffic(const ::tavok::shared::Context& ctx, std::uint64_t id, std::uint64_t amount) = 0;
};

}  // namespace tavok::domain::node
