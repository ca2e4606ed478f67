#pragma once

// The public subscription links against the real route table: plans,
// subscriptions, resource groups, nodes and their settings written straight
// into the tables (the admin routes for groups and nodes are not what these
// tests are about), then fetched through /s/:token over a socket.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/pubsub/redis_invalidation_bus.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {

struct LinkNode {
  std::string name{};
  std::string protocol = "shadowsocks";
  std::string address = "127.0.0.1";
  int port = 8388;
  std::string status = "active";
  std::vector<std::uint64_t> groups{};
  int sort_order = 0;
  std::string token_hash{};  // empty: a fresh one
  // One row of the protocol's settings table, as "col1, col2" and
  // "value1, value2" (SQL literals); empty: no row.
  std::string config_columns{};
  std::string config_values{};
};

class SubscriptionLinkTest : public UserAPITest {
 protected:
  // Rows written here stand for what the stores write, so they are
  // announced as the stores announce theirs (the links' read model drops
  // what it holds).
  void Exec(const std::string& sql) {
    ExecQuietly(sql);
    Announce();
  }
  std::uint64_t Insert(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
    long long id = 0;
    *conn << "SELECT LAST_INSERT_ID()", soci::into(id);
    Announce();
    return static_cast<std::uint64_t>(id);
  }
  // A write nobody announces.
  void ExecQuietly(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
  }
  void Announce() {
    if (!router_) return;
    router_->services.Invalidation->Publish(
        shared::Context::Background(),
        {std::string(application::invalidation::kKindAll), {}, "written by the test", {}});
  }
  static std::string Q(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }

  std::uint64_t NewPlan(const std::string& type = "node", const std::string& limits = "NULL") {
    const std::string n = std::to_string(++seq_);
    return Insert(
        "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES "
        "('plan_link" +
        n + "', 'Plan " + n + "', 'plan-link-" + n + "', " + Q(type) + ", 'active', " + limits + ", NOW(6), NOW(6))");
  }

  std::uint64_t NewGroup(std::uint64_t plan_id, const std::string& status = "active") {
    const std::string n = std::to_string(++seq_);
    return Insert(
        "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at) VALUES "
        "('rg_link" +
        n + "', 'Group " + n + "', " + std::to_string(plan_id) + ", " + Q(status) + ", NOW(6), NOW(6))");
  }

  // A subscription of the signed-up user with the given link token; its
  // uuid is "uuid-" + token so tests can derive its credential.
  std::uint64_t NewSubscription(std::uint64_t plan_id, const std::string& token, const std::string& status = "active",
                                const std::string& end = "DATE_ADD(NOW(6), INTERVAL 30 DAY)") {
    if (user_id_ == 0)
      user_id_ = Insert(
          "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES "
          "('usr_link', 'links@example.com', 'Link User', 'user', 'active', 1)");
    const std::string n = std::to_string(++seq_);
    return Insert(
        "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, "
        "status, start_date, end_date, current_period_start, current_period_end, created_at, updated_at) "
        "VALUES ('sub_link" +
        n + "', " + Q(UUIDOf(token)) + ", " + Q(token) + ", " + std::to_string(user_id_) + ", 'user', " +
        std::to_string(user_id_) + ", " + std::to_string(plan_id) + ", " + Q(status) +
        ", DATE_SUB(NOW(6), INTERVAL 1 DAY), " + end + ", NOW(6), " + end + ", NOW(6), NOW(6))");
  }

  static std::string UUIDOf(const std::string& token) { return "uuid-" + token.substr(0, 30); }
  // The subscriber's credential as node agents derive it.
  static std::string CredentialOf(const std::string& token) {
    return shared::utils::HMACSHA256Hex(kSecret, UUIDOf(token));
  }

  std::uint64_t NewNode(const LinkNode& node) {
    const std::string n = std::to_string(++seq_);
    std::string groups = "[";
    for (std::size_t i = 0; i < node.groups.size(); ++i) groups += (i ? "," : "") + std::to_string(node.groups[i]);
    groups += "]";
    const std::string hash = node.token_hash.empty() ? shared::utils::SHA256Hex("token-" + n) : node.token_hash;
    const std::uint64_t id = Insert(
        "INSERT INTO nodes (sid, name, server_address, agent_port, subscription_port, protocol, status, group_ids, "
        "sort_order, token_hash, created_at, updated_at) VALUES ('node_link" +
        n + "', " + Q(node.name) + ", " + Q(node.address) + ", 9000, " + std::to_string(node.port) + ", " +
        Q(node.protocol) + ", " + Q(node.status) + ", " + Q(groups) + ", " + std::to_string(node.sort_order) + ", " +
        Q(hash) + ", NOW(3), NOW(3))");
    if (!node.config_columns.empty()) {
      Exec("INSERT INTO node_" + std::string(node.protocol) + "_configs (node_id, " + node.config_columns +
           ", created_at, updated_at) VALUES (" + std::to_string(id) + ", " + node.config_values + ", NOW(3), NOW(3))");
    }
    return id;
  }

  // The one text a query reads.
  std::string Column(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    std::string value;
    *conn << sql, soci::into(value);
    return value;
  }

  HttpResponse Fetch(const std::string& target, const std::string& user_agent = "") {
    Headers headers;
    if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
    return SendRequest(server_->Port(), "GET", target, {}, headers);
  }

  std::uint64_t user_id_ = 0;
  int seq_ = 0;
};

}  // namespace tavok::testing
