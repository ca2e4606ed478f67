/*
 * Each helper inserts its rows and hands back the new id, and the ids chain: a plan id goes to
 * SeedResourceGroup, the group id it returns goes into SeedNode's list, and SeedSubscription takes
 * the same plan id. That shared plan is what links a node to its subscribers. No plan or user row
 * is written here.
 */
#pragma once

// Rows for tests of the node-agent side, written straight into a migrated
// scratch database: a node with its token, the resource group that binds it
// to a plan, and subscriptions of that plan.

#include <soci/soci.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/utils/crypto.hpp"

namespace tavok::testing {

inline std::uint64_t LastID(soci::session& s) {
  // LAST_INSERT_ID() is kept per connection, so this must run on the session that did the insert,
  // before another insert replaces the value.
  unsigned long long id = 0;
  s << "SELECT LAST_INSERT_ID()", soci::into(id);
  return id;
}

inline std::uint64_t SeedResourceGroup(soci::session& s, std::uint64_t plan_id, const std::string& status = "active") {
  static int n = 0;
  // The counter keeps two groups of one plan apart: a first call with plan 7 gives "rg_seed17",
  // which serves as the name too.
  const std::string sid = "rg_seed" + std::to_string(++n) + std::to_string(plan_id);
  const unsigned long long plan = plan_id;
  s << "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at) "
       "VALUES (:sid, :name, :plan, :status, NOW(6), NOW(6))",
      soci::use(sid, "sid"), soci::use(sid, "name"), soci::use(plan, "plan"), soci::use(status, "status");
  return LastID(s);
}

// A Trojan node whose agent holds `token`.
inline std::uint64_t SeedNode(soci::session& s, const std::string& sid, const std::string& token,
                              const std::vector<std::uint64_t>& group_ids, const std::string& status = "active") {
  std::string groups = "[";
  // Builds a JSON array: ids 3 and 5 give "[3,5]", and an empty list gives "[]", a node in no
  // group.
  for (std::size_t i = 0; i < group_ids.size(); ++i) groups += (i ? "," : "") + std::to_string(group_ids[i]);
  groups += "]";
  const std::string hash = shared::utils::SHA256Hex(token);
  s << "INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, token_hash, "
       "created_at, updated_at) VALUES (:sid, :name, 'edge.example.com', 443, 'trojan', :status, :groups, :hash, "
       "NOW(3), NOW(3))",
      soci::use(sid, "sid"), soci::use(sid, "name"), soci::use(status, "status"), soci::use(groups, "groups"),
      soci::use(hash, "hash");
  // Read before the config insert below, which could change what LAST_INSERT_ID() answers.
  const std::uint64_t id = LastID(s);
  const unsigned long long key = id;
  s << "INSERT INTO node_trojan_configs (node_id, transport_protocol, created_at, updated_at) "
       "VALUES (:id, 'tcp', NOW(3), NOW(3))",
      soci::use(key, "id");
  return id;
}

inline std::uint64_t SeedSubscription(soci::session& s, const std::string& sid, std::uint64_t plan_id,
                                      const std::string& status = "active", std::uint64_t user_id = 1) {
  const std::string uuid = "uuid-" + sid;
  const std::string link = "link-" + sid;
  const unsigned long long plan = plan_id, user = user_id;
  // The user id is bound under two names because it fills both user_id and the subject_id that
  // goes with subject_type 'user'.
  s << "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, "
       "start_date, end_date, current_period_start, current_period_end, created_at, updated_at) VALUES (:sid, "
       ":uuid, :link, :user, 'user', :user2, :plan, :status, NOW(6), '2199-01-01 00:00:00', NOW(6), "
       "'2199-01-01 00:00:00', NOW(6), NOW(6))",
      soci::use(sid, "sid"), soci::use(uuid, "uuid"), soci::use(link, "link"), soci::use(user, "user"),
      soci::use(user, "user2"), soci::use(plan, "plan"), soci::use(status, "status");
  return LastID(s);
}

}  // namespace tavok::testing
