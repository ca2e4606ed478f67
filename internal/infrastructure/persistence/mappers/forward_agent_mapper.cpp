/*
 * Translates forward agents between their domain form and their database row. ToModel flattens an
 * agent, turning its status into text and its port range and blocked protocols into optional JSON.
 * ToEntity goes the other way: it checks the status, decodes the JSON columns into a record and
 * lets ReconstructForwardAgent build the agent from it. A value that cannot be read ends in an
 * UnreadableRow error naming the table, the row and the column.
 */
#include "internal/infrastructure/persistence/mappers/forward_agent_mapper.hpp"

#include "internal/infrastructure/persistence/mappers/forward_json.hpp"
#include "internal/infrastructure/persistence/mappers/map_rows.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace errors = ::tavok::shared::errors;
namespace db = ::tavok::shared::db;
namespace forward = ::tavok::domain::forward;
namespace forward_vo = ::tavok::domain::forward::valueobjects;
using models::ForwardAgentModel;

// A column added to the model has to be copied here and in ToEntity, or its value is lost on a
// round trip.
models::ForwardAgentModel ForwardAgentMapperImpl::ToModel(const forward::ForwardAgent& a) const {
  ForwardAgentModel m;
  m.ID = a.ID();
  m.SID = a.SID();
  m.Name = a.Name();
  m.TokenHash = a.TokenHash();
  m.TokenNonce = a.TokenNonce();
  m.PublicAddress = a.PublicAddress();
  m.TunnelAddress = a.TunnelAddress();
  m.Status = a.Status().String();
  m.Remark = a.Remark();
  m.GroupID = a.GroupID();
  m.AgentVersion = a.AgentVersion();
  m.Platform = a.Platform();
  m.Arch = a.Arch();
  // The range is tested for presence before it is dereferenced. An absent and an empty one both
  // leave the column unset.
  if (a.AllowedPortRange() && !a.AllowedPortRange()->IsEmpty())
    m.AllowedPortRange = a.AllowedPortRange()->MarshalJSON();
  m.BlockedProtocols = forward_json::EncodeNames(a.BlockedProtocols().ToStringSlice());
  m.SortOrder = a.SortOrder();
  m.MuteNotification = a.MuteNotification();
  m.LastSeenAt = a.LastSeenAt();
  m.CreatedAt = a.CreatedAt();
  m.UpdatedAt = a.UpdatedAt();
  return m;
}

forward::ForwardAgent ForwardAgentMapperImpl::ToEntity(const ForwardAgentModel& m) const {
  // Inside a catch block: the row's column could not be read.
  const auto unreadable = [&m](const char* field, const std::string& reason) {
    throw db::UnreadableRow("forward_agents", m.ID, m.SID, field, reason, std::current_exception());
  };
  // No exception is in flight at this point, so unlike the lambda above this passes no underlying
  // cause.
  if (!forward::AgentStatus(m.Status).IsValid()) {
    throw db::UnreadableRow("forward_agents", m.ID, m.SID, "status", "invalid agent status: " + m.Status);
  }
  forward::ForwardAgentRecord r;
  if (m.AllowedPortRange && !m.AllowedPortRange->empty()) {
    try {
      forward_vo::PortRange range = forward_vo::PortRange::UnmarshalJSON(*m.AllowedPortRange);
      // An empty range is dropped, mirroring ToModel, so "no range" has a single form in the
      // record.
      if (!range.IsEmpty()) r.AllowedPortRange = std::move(range);
    } catch (const std::exception&) {
      unreadable("allowed_port_range", "failed to parse allowed_port_range");
    }
  }
  try {
    // A NULL column decodes to an empty list, so it needs no branch of its own.
    r.BlockedProtocols = forward_vo::NewBlockedProtocols(forward_json::DecodeNames(m.BlockedProtocols));
  } catch (const std::exception&) {
    unreadable("blocked_protocols", "failed to parse blocked_protocols");
  }
  r.ID = m.ID;
  r.SID = m.SID;
  r.Name = m.Name;
  r.TokenHash = m.TokenHash;
  r.TokenNonce = m.TokenNonce;
  r.Status = forward::AgentStatus(m.Status);
  r.PublicAddress = m.PublicAddress;
  r.TunnelAddress = m.TunnelAddress;
  r.Remark = m.Remark;
  r.GroupID = m.GroupID;
  r.AgentVersion = m.AgentVersion;
  r.Platform = m.Platform;
  r.Arch = m.Arch;
  r.SortOrder = m.SortOrder;
  r.MuteNotification = m.MuteNotification;
  r.LastSeenAt = m.LastSeenAt;
  r.CreatedAt = m.CreatedAt;
  r.UpdatedAt = m.UpdatedAt;
  // The record has been moved from when this fails, so the handler inspects the model instead. It
  // blames the first empty value in the order id, sid, name; if all three are present, the token
  // hash is named. A row with ID 7, a SID and no name is reported under "name".
  try {
    return forward::ReconstructForwardAgent(std::move(r));
  } catch (const std::exception&) {
    // The values the agent cannot do without (its addresses are read as
    // stored).
    const char* field = m.ID == 0 ? "id" : m.SID.empty() ? "sid" : m.Name.empty() ? "name" : "token_hash";
    unreadable(field, "failed to reconstruct forward agent entity");
  }
  // The handler above leaves through the throw in unreadable, which the compiler cannot tell from
  // the lambda's type.
  throw std::logic_error("unreachable");
}

std::vector<forward::ForwardAgent> ForwardAgentMapperImpl::ToEntities(
    const std::vector<ForwardAgentModel>& models) const {
  return MapRows<forward::ForwardAgent>(models, [this](const ForwardAgentModel& m) { return ToEntity(m); });
}

}  // namespace tavok::infrastructure::persistence::mappers
