// A net under every route: each route the engine lists is sent what a
// careless or hostile client sends (a body that is not JSON, an empty
// object, each body field of the wrong type or far too long, an id that
// names nothing and an over-long one in each path parameter), through a
// real socket, the real route table and store. A client's mistake is
// answered below 500, and it writes no error record (but the few the
// routes' own records call errors) and at most one warning besides the
// request's own record. The table names every route: a route added without
// a row fails the sweep until it has one.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_github.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Who a route's row speaks as.
enum class SweepWho {
  // CredentialsOf returns no header for this one, so the route meets a caller who has not signed
  // in.
  None,
  // Speaks with the bearer token of admin_, the same account that makes most of the ids in
  // MakeIDs.
  Admin,
  // Speaks with the bearer token of user_, which owns the ticket, the notification, the
  // subscriptions and the user's own node and rules that MakeIDs records. One session serves every
  // such row, so a row that ends it must use Spare instead.
  User,
  // A user of the row's own, signed in for it: the route ends its session.
  Spare,
  // Sent in the X-Node-Token header, not as a bearer token. It belongs to the same node that ids_
  // holds under "nodesid", so the path and the credential agree.
  NodeToken,
  // Sent as a bearer token: the one handed out when MakeIDs created the forward agent. The row
  // that regenerates agent tokens is marked destructive, so it never names that agent and this
  // token stays good for the later rows.
  AgentToken,
  // The secret Telegram would send in its own header with each webhook call. Configure sets the
  // same constant on the server, so these requests get past the secret and their bodies are
  // judged.
  WebhookSecret,
};

// One line of the sweep's table. Rows are written as positional aggregates, so the order of these
// members is part of the table's syntax: a row that gives a valid body must first spell out body,
// destructive and skipped, as in "name:t", false, nullptr, and a new member belongs at the end.
// The text members are plain pointers, which is fine because the table fills them with string
// literals.
struct SweepRow {
  // Together with path this is the row's key: the test compares the pair with what the engine
  // lists, so the spelling must match exactly.
  const char* method;
  // Parameters stay in their colon form here. Fill swaps them for ids before a request is sent,
  // while failure messages keep this form so that they name the row and not one filled target.
  const char* path;  // as Routes() lists it
  // Turned into headers by CredentialsOf anew for each probe, not once for the row. That matters
  // for Spare, where each probe gets a fresh account.
  SweepWho who;
  // The body's fields, "name:kind" apart by spaces; kind t (text), n
  // (number), b (boolean), l (list), o (object). A body that is a list of
  // such objects is written in brackets.
  const char* body = "";
  // Never sent a real id: the route would delete, disable or re-key what
  // later rows need.
  bool destructive = false;
  // Why the route is not swept; nullptr when it is.
  const char* skipped = nullptr;
  // A body the route takes (with "{plan}", "{node}", "{agent}" and
  // "{rule}" standing for the fixture's ids); "{}" when empty. Sent with
  // the ids that name nothing, so that a route that reads its body first
  // still looks its ids up; sent with one field of the wrong kind or far
  // too long, so that the field's own rules judge it past the body's
  // binding; and, on a route without ids, sent twice (the second a
  // conflict, or its like).
  const char* valid = "";
};

// One "name:kind" item of a row's body after parsing. The kind picks the wrong value in
// WrongKindFor, and only kind t also gets the over-long text.
struct SweepField {
  std::string name;
  char kind;
};

// A row's body after parsing. When list is set, the fields describe one element, and Sweep wraps
// the object it builds in an array before sending it.
struct SweepBody {
  bool list = false;
  std::vector<SweepField> fields;
};

// Splits a row's body text into fields. "[subscription_id:t upload:n download:n]" gives list =
// true and three fields of kinds t, n and n; "status:t" gives one field and no list; an empty text
// gives no fields, so Sweep sends only its general probes. The text is taken by value because the
// brackets are cut off in place.
SweepBody ParseSweepBody(std::string text) {
  SweepBody b;
  // The emptiness check comes first because front() on an empty string is undefined, and rows
  // without a body pass one.
  if (!text.empty() && text.front() == '[') {
    b.list = true;
    // Drops the first and the last character, so the closing bracket has to be the very last one,
    // with no space after it.
    text = text.substr(1, text.size() - 2);
  }
  std::istringstream in(text);
  std::string item;
  // Reading word by word skips runs of spaces. That lets a long body be split over several
  // adjacent literals in the table, as long as one of them carries the space between two items.
  while (in >> item) {
    const auto colon = item.find(':');
    // The kind is the single character after the colon, and at() throws if the text ends there.
    // Each item needs its colon: without one the kind would be read from the first letter of the
    // name.
    b.fields.push_back({item.substr(0, colon), item.at(colon + 1)});
  }
  return b;
}

// A value of a kind the field does not take.
json WrongKindFor(char kind) {
  // Each answer is a different JSON type from the one the field takes, so the body stays
  // well-formed JSON and the refusal has to come from reading the field, not from the parser. A
  // text field gets [1,2], a number field gets a word with no digits, and a boolean field gets an
  // object.
  switch (kind) {
    case 't':
      return json::array({1, 2});
    case 'n':
      return "twelve";
    case 'b':
      return json::object({{"yes", true}});
    case 'l':
      return "not a list";
    // Reached for kind o, which gets a bare number in place of an object. A kind letter the table
    // does not define would land here too, without a complaint.
    default:
      return 42;
  }
}

// The records the routes' own rules write at error for a client's mistake;
// nothing else may write an error for one.
const std::set<std::string>& RoutesOwnErrors() {
  // Built once, on the first call, then shared by the probes. Probe compares a record's whole
  // "msg" with these texts, so a message reworded in a route has to be reworded here as well, or
  // the sweep starts to fail on it.
  static const std::set<std::string> own = {
      "invalid update node command",
      "failed to update setting",
      "failed to parse webhook update",
      "failed to bind telegram from webhook",
      "failed to unbind telegram from webhook",
      "failed to bind admin telegram from webhook",
      "failed to unbind admin telegram from webhook",
      "failed to parse update preferences request",
      "failed to get admin binding status",
      "failed to unbind admin telegram",
      "failed to update admin preferences",
      // A payment's refused body, request or callback.
      "failed to bind request",
      "failed to create payment",
      "failed to handle payment callback",
      "invalid payment callback signature",
      "payment order not found",
  };
  return own;
}

// Used in three places that must agree: the server's configuration, the header of the
// WebhookSecret rows, and the calls MakeIDs makes to bind both accounts to Telegram.
constexpr const char* kSweepWebhookSecret = "sweep-webhook-secret";
// Far past every limit a text field has, and past what a record keeps of
// one text.
const std::string kSweepLongText(70'000, 'x');
// Past every limit an id has, well within what the server reads of a path.
const std::string kSweepLongID(5'000, 'y');

// clang-format off
const std::vector<SweepRow>& SweepTable() {
  // Sweep takes the rows from top to bottom, so position matters: the preferences of a Telegram
  // binding are swept before the row that deletes it. A new row goes after the rows that need what
  // it ends, or is marked destructive. A path parameter with a new name needs an entry in MakeIDs,
  // and an ":id" under a new prefix also needs that prefix in SweepParamKind. Marks in a valid
  // body are limited to those WithIDs replaces.
  static const std::vector<SweepRow> rows = {
      // probes and sign-in
      {"GET", "/health", SweepWho::None},
      {"GET", "/version", SweepWho::None},
      {"POST", "/auth/register", SweepWho::None, "email:t name:t password:t"},
      {"POST", "/auth/login", SweepWho::None, "email:t password:t remember_me:b"},
      {"POST", "/auth/verify-email", SweepWho::None, "token:t"},
      {"GET", "/auth/verify-email", SweepWho::None},
      {"POST", "/auth/forgot-password", SweepWho::None, "email:t"},
      {"POST", "/auth/reset-password", SweepWho::None, "token:t password:t"},
      {"GET", "/auth/oauth/:provider", SweepWho::None},
      {"GET", "/auth/oauth/:provider/callback", SweepWho::None},
      {"POST", "/auth/refresh", SweepWho::None, "refresh_token:t"},
      {"POST", "/auth/logout", SweepWho::Spare},
      {"GET", "/auth/me", SweepWho::User},
      // users
      {"POST", "/users", SweepWho::Admin, "email:t name:t password:t", false, nullptr,
       R"({"email": "user@example.com", "name": "Us Er", "password": "Secret123"})"},
      {"GET", "/users", SweepWho::Admin},
      {"PATCH", "/users/me", SweepWho::User, "name:t email:t"},
      {"PUT", "/users/me/password", SweepWho::User, "old_password:t new_password:t logout_all_devices:b"},
      {"GET", "/users/me/dashboard", SweepWho::User},
      {"GET", "/users/email/:email", SweepWho::Admin},
      {"GET", "/users/:id", SweepWho::Admin},
      {"PATCH", "/users/:id", SweepWho::Admin, "email:t name:t status:t role:t", false, nullptr, R"({"name": "Re Named"})"},
      {"DELETE", "/users/:id", SweepWho::Admin, "", true},
      {"PATCH", "/users/:id/password", SweepWho::Admin, "password:t", false, nullptr, R"({"password": "Secret1234"})"},
      // administrators' subscriptions
      {"POST", "/admin/subscriptions", SweepWho::Admin,
       "user_id:t plan_id:t billing_cycle:t start_date:t auto_renew:b payment_info:o activate:b"},
      {"GET", "/admin/subscriptions", SweepWho::Admin},
      {"GET", "/admin/subscriptions/:id", SweepWho::Admin},
      {"PATCH", "/admin/subscriptions/:id/status", SweepWho::Admin, "status:t reason:t immediate:b billing_cycle:t", false, nullptr, R"({"status": "suspended", "reason": "sweep"})"},
      {"PATCH", "/admin/subscriptions/:id/plan", SweepWho::Admin, "new_plan_id:t change_type:t effective_date:t", false, nullptr, R"({"new_plan_id": "{plan}", "change_type": "upgrade", "effective_date": "immediate"})"},
      {"POST", "/admin/subscriptions/:id/suspend", SweepWho::Admin, "reason:t", false, nullptr, R"({"reason": "sweep"})"},
      {"POST", "/admin/subscriptions/:id/unsuspend", SweepWho::Admin},
      {"POST", "/admin/subscriptions/:id/reset-usage", SweepWho::Admin},
      {"DELETE", "/admin/subscriptions/:id", SweepWho::Admin, "", true},
      // resource groups
      {"POST", "/admin/resource-groups", SweepWho::Admin, "name:t plan_id:t description:t", false, nullptr,
       R"({"name": "sweep", "plan_id": "{plan}"})"},
      {"GET", "/admin/resource-groups", SweepWho::Admin},
      {"GET", "/admin/resource-groups/:id", SweepWho::Admin},
      {"PATCH", "/admin/resource-groups/:id", SweepWho::Admin, "name:t description:t", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/admin/resource-groups/:id", SweepWho::Admin, "", true},
      {"POST", "/admin/resource-groups/:id/activate", SweepWho::Admin},
      {"POST", "/admin/resource-groups/:id/deactivate", SweepWho::Admin},
      {"POST", "/admin/resource-groups/:id/nodes", SweepWho::Admin, "node_ids:l", false, nullptr, R"({"node_ids": ["{node}"]})"},
      {"DELETE", "/admin/resource-groups/:id/nodes", SweepWho::Admin, "node_ids:l", false, nullptr, R"({"node_ids": ["{node}"]})"},
      {"GET", "/admin/resource-groups/:id/nodes", SweepWho::Admin},
      {"POST", "/admin/resource-groups/:id/forward-agents", SweepWho::Admin, "agent_ids:l", false, nullptr, R"({"agent_ids": ["{agent}"]})"},
      {"DELETE", "/admin/resource-groups/:id/forward-agents", SweepWho::Admin, "agent_ids:l", false, nullptr, R"({"agent_ids": ["{agent}"]})"},
      {"GET", "/admin/resource-groups/:id/forward-agents", SweepWho::Admin},
      {"POST", "/admin/resource-groups/:id/forward-rules", SweepWho::Admin, "rule_ids:l", false, nullptr, R"({"rule_ids": ["{rule}"]})"},
      {"DELETE", "/admin/resource-groups/:id/forward-rules", SweepWho::Admin, "rule_ids:l", false, nullptr, R"({"rule_ids": ["{rule}"]})"},
      {"GET", "/admin/resource-groups/:id/forward-rules", SweepWho::Admin},
      // administrators' traffic statistics
      {"GET", "/admin/traffic-stats/overview", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/users", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/subscriptions", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/nodes", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/ranking/users", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/ranking/subscriptions", SweepWho::Admin},
      {"GET", "/admin/traffic-stats/trend", SweepWho::Admin},
      // Telegram
      {"GET", "/admin/telegram/binding", SweepWho::Admin},
      {"PATCH", "/admin/telegram/preferences", SweepWho::Admin,
       "notify_node_offline:b notify_agent_offline:b notify_new_user:b notify_payment_success:b "
       "notify_daily_summary:b notify_weekly_summary:b offline_threshold_minutes:n", false, nullptr,
       R"({"offline_threshold_minutes": 5})"},
      {"DELETE", "/admin/telegram/binding", SweepWho::Admin},
      {"POST", "/webhooks/telegram", SweepWho::WebhookSecret, "update_id:n message:o callback_query:o"},
      {"GET", "/telegram/binding", SweepWho::User},
      {"PATCH", "/telegram/preferences", SweepWho::User,
       "notify_expiring:b notify_traffic:b expiring_days:n traffic_threshold:n", false, nullptr,
       R"({"expiring_days": 3})"},
      {"DELETE", "/telegram/binding", SweepWho::User},
      // users' subscriptions
      {"POST", "/subscriptions", SweepWho::User, "plan_id:t billing_cycle:t start_date:t auto_renew:b payment_info:o"},
      {"GET", "/subscriptions", SweepWho::User},
      {"GET", "/subscriptions/:sid", SweepWho::User},
      {"PATCH", "/subscriptions/:sid/status", SweepWho::User, "status:t reason:t immediate:b", false, nullptr, R"({"status": "cancelled"})"},
      {"PATCH", "/subscriptions/:sid/plan", SweepWho::User, "new_plan_id:t change_type:t effective_date:t", false, nullptr, R"({"new_plan_id": "{plan}", "change_type": "upgrade", "effective_date": "immediate"})"},
      {"PUT", "/subscriptions/:sid/link", SweepWho::User},
      {"DELETE", "/subscriptions/:sid", SweepWho::User, "", true},
      {"POST", "/subscriptions/:sid/tokens/:token_id/refresh", SweepWho::User},
      {"DELETE", "/subscriptions/:sid/tokens/:token_id", SweepWho::User, "", true},
      {"POST", "/subscriptions/:sid/tokens", SweepWho::User, "name:t scope:t expires_at:t", false, nullptr, R"({"name": "t", "scope": "read_only"})"},
      {"GET", "/subscriptions/:sid/tokens", SweepWho::User},
      {"GET", "/subscriptions/:sid/traffic-stats", SweepWho::User},
      // payments and plans
      {"POST", "/payments/callback", SweepWho::None, "order_no:t status:t"},
      {"POST", "/payments", SweepWho::User, "subscription_id:t billing_cycle:t payment_method:t return_url:t"},
      {"GET", "/plans/public", SweepWho::None},
      {"GET", "/plans", SweepWho::User},
      {"GET", "/plans/:id", SweepWho::User},
      {"GET", "/plans/:id/pricings", SweepWho::User},
      {"POST", "/plans", SweepWho::Admin,
       "name:t slug:t description:t plan_type:t limits:o api_rate_limit:n max_users:n max_projects:n "
       "is_public:b sort_order:n pricings:l"},
      {"PATCH", "/plans/:id/status", SweepWho::Admin, "status:t", false, nullptr, R"({"status": "inactive"})"},
      {"PUT", "/plans/:id", SweepWho::Admin,
       "description:t limits:o api_rate_limit:n max_users:n max_projects:n is_public:b sort_order:n pricings:l", false,
       nullptr, R"({"description": "words"})"},
      {"DELETE", "/plans/:id", SweepWho::Admin, "", true},
      // nodes
      {"POST", "/nodes", SweepWho::Admin,
       "name:t server_address:t agent_port:n subscription_port:n protocol:t encryption_method:t plugin:t "
       "plugin_opts:o region:t tags:l description:t sort_order:n route:o"},
      {"GET", "/nodes", SweepWho::Admin},
      {"PATCH", "/nodes/:id/status", SweepWho::Admin, "status:t", false, nullptr, R"({"status": "inactive"})"},
      {"POST", "/nodes/:id/tokens", SweepWho::Admin, "", true},
      {"GET", "/nodes/:id/install-script", SweepWho::Admin},
      {"GET", "/nodes/:id", SweepWho::Admin},
      {"PUT", "/nodes/:id", SweepWho::Admin,
       "name:t server_address:t agent_port:n subscription_port:n encryption_method:t plugin:t plugin_opts:o "
       "status:t region:t tags:l description:t sort_order:n group_sid:t mute_notification:b route:o clear_route:b",
       false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/nodes/:id", SweepWho::Admin, "", true},
      {"GET", "/nodes/events", SweepWho::Admin, "", false, "an event stream"},
      {"POST", "/nodes/batch-update", SweepWho::Admin, "node_ids:l update_all:b"},
      {"GET", "/nodes/:id/version", SweepWho::Admin},
      {"POST", "/nodes/:id/update", SweepWho::Admin},
      {"POST", "/nodes/broadcast-url-change", SweepWho::Admin, "new_url:t reason:t"},
      {"POST", "/nodes/:id/url-change", SweepWho::Admin, "new_url:t reason:t", false, nullptr, R"({"new_url": "https://api.example"})"},
      // users' nodes
      {"POST", "/user/nodes", SweepWho::User,
       "name:t server_address:t agent_port:n subscription_port:n protocol:t method:t plugin:t plugin_opts:o "
       "transport_protocol:t host:t path:t sni:t allow_insecure:b"},
      {"GET", "/user/nodes", SweepWho::User},
      {"GET", "/user/nodes/usage", SweepWho::User},
      {"GET", "/user/nodes/:id", SweepWho::User},
      {"PUT", "/user/nodes/:id", SweepWho::User, "name:t server_address:t agent_port:n subscription_port:n", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/user/nodes/:id", SweepWho::User, "", true},
      {"POST", "/user/nodes/:id/regenerate-token", SweepWho::User, "", true},
      {"GET", "/user/nodes/:id/install-script", SweepWho::User},
      // subscription links
      {"GET", "/s/:token", SweepWho::None, "", false, "a rate-limited link"},
      {"GET", "/s/:token/clash", SweepWho::None, "", false, "a rate-limited link"},
      {"GET", "/s/:token/v2ray", SweepWho::None, "", false, "a rate-limited link"},
      {"GET", "/s/:token/sip008", SweepWho::None, "", false, "a rate-limited link"},
      {"GET", "/s/:token/surge", SweepWho::None, "", false, "a rate-limited link"},
      // node agents
      {"GET", "/agents/:nodesid/config", SweepWho::NodeToken},
      {"GET", "/agents/:nodesid/subscriptions", SweepWho::NodeToken},
      {"POST", "/agents/:nodesid/traffic", SweepWho::NodeToken, "[subscription_id:t upload:n download:n]", false,
       nullptr, "[]"},
      {"PUT", "/agents/:nodesid/status", SweepWho::NodeToken,
       "cpu_percent:n memory_percent:n disk_percent:n uptime:n agent_version:t platform:t arch:t public_ipv4:t", false,
       nullptr, R"({"cpu_percent": 1})"},
      {"PUT", "/agents/:nodesid/online-subscriptions", SweepWho::NodeToken, "subscriptions:l", false, nullptr, R"({"subscriptions": []})"},
      {"GET", "/ws/node-agent", SweepWho::NodeToken, "", false, "a websocket"},
      // tickets
      {"POST", "/tickets", SweepWho::User, "title:t description:t category:t priority:t tags:l metadata:o", false,
       nullptr, R"({"title": "again", "description": "words", "category": "technical", "priority": "low"})"},
      {"GET", "/tickets", SweepWho::User},
      {"POST", "/tickets/:id/assign", SweepWho::Admin, "assignee_id:t"},
      {"POST", "/tickets/:id/comments", SweepWho::User, "content:t is_internal:b", false, nullptr, R"({"content": "words"})"},
      {"PATCH", "/tickets/:id/status", SweepWho::User, "status:t", false, nullptr, R"({"status": "closed"})"},
      {"GET", "/tickets/:id", SweepWho::User},
      {"DELETE", "/tickets/:id", SweepWho::Admin, "", true},
      // notifications, announcements, templates
      {"GET", "/public/announcements", SweepWho::None},
      {"GET", "/notifications", SweepWho::User},
      {"GET", "/notifications/unread-count", SweepWho::User},
      {"PATCH", "/notifications/status", SweepWho::User, "status:t"},
      {"PATCH", "/notifications/:id/status", SweepWho::User, "status:t", false, nullptr, R"({"status": "read"})"},
      {"DELETE", "/notifications/:id", SweepWho::User, "", true},
      {"GET", "/announcements", SweepWho::User},
      {"POST", "/announcements", SweepWho::Admin, "title:t content:t type:t priority:n scheduled_at:t expires_at:t",
       false, nullptr, R"({"title": "again", "content": "words", "type": "event", "priority": 2})"},
      {"PATCH", "/announcements/:id/status", SweepWho::Admin, "status:t send_notification:b", false, nullptr, R"({"status": "published"})"},
      {"GET", "/announcements/:id", SweepWho::User},
      {"PUT", "/announcements/:id", SweepWho::Admin, "title:t content:t type:t priority:n scheduled_at:t expires_at:t",
       false, nullptr, R"({"title": "renamed"})"},
      {"DELETE", "/announcements/:id", SweepWho::Admin, "", true},
      {"GET", "/notification-templates", SweepWho::Admin},
      {"POST", "/notification-templates/render", SweepWho::Admin, "template_type:t variables:o", false, nullptr,
       R"({"template_type": "no_such_type"})"},
      {"POST", "/notification-templates", SweepWho::Admin,
       "template_type:t name:t title:t content:t variables:l enabled:b", false, nullptr,
       R"({"template_type": "welcome", "name": "notice", "title": "Hello", "content": "Hello {{.name}}"})"},
      // forward rules
      {"POST", "/forward-rules", SweepWho::Admin,
       "agent_id:t rule_type:t exit_agent_id:t chain_agent_ids:l chain_port_config:o name:t listen_port:n "
       "target_address:t target_port:n target_node_id:t bind_ip:t ip_version:t protocol:t traffic_multiplier:n "
       "sort_order:n remark:t tunnel_hops:n tunnel_type:t group_sids:l"},
      {"GET", "/forward-rules", SweepWho::Admin},
      {"PATCH", "/forward-rules/reorder", SweepWho::Admin, "rule_orders:l"},
      {"POST", "/forward-rules/batch", SweepWho::Admin, "rules:l"},
      {"DELETE", "/forward-rules/batch", SweepWho::Admin, "rule_ids:l"},
      {"PATCH", "/forward-rules/batch", SweepWho::Admin, "updates:l"},
      {"PATCH", "/forward-rules/batch/status", SweepWho::Admin, "rule_ids:l status:t"},
      {"GET", "/forward-rules/:id", SweepWho::Admin},
      {"PUT", "/forward-rules/:id", SweepWho::Admin,
       "name:t agent_id:t exit_agent_id:t chain_agent_ids:l chain_port_config:o tunnel_hops:n tunnel_type:t "
       "listen_port:n target_address:t target_port:n target_node_id:t bind_ip:t ip_version:t protocol:t "
       "traffic_multiplier:n sort_order:n remark:t group_sids:l", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/forward-rules/:id", SweepWho::Admin, "", true},
      {"PATCH", "/forward-rules/:id/status", SweepWho::Admin, "status:t", false, nullptr, R"({"status": "enabled"})"},
      {"POST", "/forward-rules/:id/enable", SweepWho::Admin},
      {"POST", "/forward-rules/:id/disable", SweepWho::Admin},
      {"POST", "/forward-rules/:id/reset-traffic", SweepWho::Admin},
      {"POST", "/forward-rules/:id/probe", SweepWho::Admin, "ip_version:t", false, nullptr, R"({"ip_version": "ipv4"})"},
      {"GET", "/forward-rules/:id/status", SweepWho::Admin},
      // forward agents
      {"GET", "/forward-agents/events", SweepWho::Admin, "", false, "an event stream"},
      {"POST", "/forward-agents", SweepWho::Admin,
       "name:t public_address:t tunnel_address:t remark:t allowed_port_range:t blocked_protocols:l sort_order:n"},
      {"GET", "/forward-agents", SweepWho::Admin},
      {"GET", "/forward-agents/:id", SweepWho::Admin},
      {"PUT", "/forward-agents/:id", SweepWho::Admin,
       "name:t public_address:t tunnel_address:t remark:t group_sid:t allowed_port_range:t blocked_protocols:l "
       "sort_order:n mute_notification:b", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/forward-agents/:id", SweepWho::Admin, "", true},
      {"POST", "/forward-agents/:id/enable", SweepWho::Admin},
      {"POST", "/forward-agents/:id/disable", SweepWho::Admin, "", true},
      {"PATCH", "/forward-agents/:id/status", SweepWho::Admin, "status:t", false, nullptr, R"({"status": "enabled"})"},
      {"GET", "/forward-agents/:id/status", SweepWho::Admin},
      {"POST", "/forward-agents/:id/regenerate-token", SweepWho::Admin, "", true},
      {"GET", "/forward-agents/:id/token", SweepWho::Admin},
      {"GET", "/forward-agents/:id/install-script", SweepWho::Admin},
      {"GET", "/user/forward-agents", SweepWho::User},
      {"POST", "/forward-agents/batch-update", SweepWho::Admin, "agent_ids:l update_all:b"},
      {"GET", "/forward-agents/:id/version", SweepWho::Admin},
      {"POST", "/forward-agents/:id/update", SweepWho::Admin},
      {"POST", "/forward-agents/broadcast-url-change", SweepWho::Admin, "new_url:t reason:t"},
      {"POST", "/forward-agents/:id/url-change", SweepWho::Admin, "new_url:t reason:t", false, nullptr, R"({"new_url": "https://api.example"})"},
      // users' forward rules
      {"POST", "/user/forward-rules", SweepWho::User,
       "agent_id:t rule_type:t exit_agent_id:t chain_agent_ids:l name:t listen_port:n target_address:t "
       "target_port:n target_node_id:t protocol:t remark:t"},
      {"GET", "/user/forward-rules", SweepWho::User},
      {"GET", "/user/forward-rules/usage", SweepWho::User},
      {"PATCH", "/user/forward-rules/reorder", SweepWho::User, "rule_orders:l"},
      {"POST", "/user/forward-rules/batch", SweepWho::User, "rules:l"},
      {"DELETE", "/user/forward-rules/batch", SweepWho::User, "rule_ids:l"},
      {"PATCH", "/user/forward-rules/batch", SweepWho::User, "updates:l"},
      {"PATCH", "/user/forward-rules/batch/status", SweepWho::User, "rule_ids:l status:t"},
      {"GET", "/user/forward-rules/:id", SweepWho::User},
      {"PUT", "/user/forward-rules/:id", SweepWho::User, "name:t listen_port:n target_address:t target_port:n remark:t", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/user/forward-rules/:id", SweepWho::User, "", true},
      {"POST", "/user/forward-rules/:id/enable", SweepWho::User},
      {"POST", "/user/forward-rules/:id/disable", SweepWho::User},
      // forward agents themselves
      {"GET", "/ws/forward-agent", SweepWho::AgentToken, "", false, "a websocket"},
      {"GET", "/forward-agent-api/rules", SweepWho::AgentToken},
      {"GET", "/forward-agent-api/rules/:rule_id", SweepWho::AgentToken},
      {"POST", "/forward-agent-api/traffic", SweepWho::AgentToken, "rules:l"},
      {"POST", "/forward-agent-api/status", SweepWho::AgentToken,
       "cpu_percent:n memory_percent:n active_rules:n active_connections:n tunnel_status:o ws_listen_port:n "
       "tls_listen_port:n agent_version:t platform:t arch:t"},
      {"POST", "/forward-agent-api/rule-sync-status", SweepWho::AgentToken, "rules:l"},
      {"GET", "/forward-agent-api/exit-endpoint/:agent_id", SweepWho::AgentToken},
      {"POST", "/forward-agent-api/verify-tunnel-handshake", SweepWho::AgentToken, "agent_token:t rule_id:t is_probe:b"},
      // subscriptions' forward rules
      {"POST", "/subscriptions/:sid/forward-rules", SweepWho::User,
       "agent_id:t rule_type:t exit_agent_id:t chain_agent_ids:l name:t listen_port:n target_address:t "
       "target_port:n target_node_id:t protocol:t remark:t"},
      {"GET", "/subscriptions/:sid/forward-rules", SweepWho::User},
      {"PATCH", "/subscriptions/:sid/forward-rules/reorder", SweepWho::User, "rule_orders:l"},
      {"GET", "/subscriptions/:sid/forward-rules/usage", SweepWho::User},
      {"GET", "/subscriptions/:sid/forward-rules/:rule_id", SweepWho::User},
      {"PUT", "/subscriptions/:sid/forward-rules/:rule_id", SweepWho::User,
       "name:t listen_port:n target_address:t target_port:n remark:t", false, nullptr, R"({"name": "renamed"})"},
      {"DELETE", "/subscriptions/:sid/forward-rules/:rule_id", SweepWho::User, "", true},
      {"POST", "/subscriptions/:sid/forward-rules/:rule_id/enable", SweepWho::User},
      {"POST", "/subscriptions/:sid/forward-rules/:rule_id/disable", SweepWho::User},
      // settings
      {"GET", "/admin/settings/telegram/config", SweepWho::Admin},
      {"PUT", "/admin/settings/telegram/config", SweepWho::Admin, "enabled:b bot_token:t webhook_url:t webhook_secret:t"},
      {"POST", "/admin/settings/telegram/test", SweepWho::Admin, "bot_token:t"},
      {"GET", "/admin/settings/:category", SweepWho::Admin},
      {"PUT", "/admin/settings/:category", SweepWho::Admin, "settings:o", false, nullptr, R"({"settings": {}})"},
  };
  // Returned by reference to a static vector, so the pointers to rows that the test keeps in its
  // map stay good.
  return rows;
}
// clang-format on

// An id of each kind that the fixture made, and one of its form that names
// nothing.
struct SweepIDs {
  // Names something that exists, so a probe gets past the lookup and its body is what the route
  // has to judge. Rows marked destructive are never given it.
  std::string real;
  // Has the prefix or the digits of a real id, as in "usr_nothingHere0" or "999999", so that the
  // route is likely to reach its lookup instead of refusing the form of the id.
  std::string none;
};

// The path parameters' names (beside the path before them, where a name
// means different things in different groups).
std::string SweepParamKind(const std::string& path, const std::string& param) {
  // Finds the key of ids_ for one parameter. "/nodes/:id/status" with "id" gives "/nodes";
  // "/user/nodes/:id" with "id" gives "/user/nodes"; "/agents/:nodesid/config" with "nodesid"
  // gives the name itself. An "id" under a prefix not in the list comes back as plain "id", for
  // which MakeIDs stores nothing, so IDsFor reports it.
  if (param == "id") {
    for (const char* group :
         {"/admin/subscriptions", "/admin/resource-groups", "/users", "/plans", "/nodes", "/user/nodes", "/tickets",
          "/notifications", "/announcements", "/forward-rules", "/forward-agents", "/user/forward-rules"}) {
      // The match is tied to the start of the path and includes "/:id", so "/nodes" is not taken
      // for "/user/nodes/:id", and "/users/email/:email" does not count as a user's id. The list
      // can therefore stand in any order.
      if (path.starts_with(std::string(group) + "/:id")) return group;
    }
  }
  // Here the rule has to belong to the subscription in the same path, so it has ids of its own.
  // Elsewhere, as in "/forward-agent-api/rules/:rule_id", the name means the administrator's rule.
  // Matching by prefix also covers the enable and disable routes below this path.
  if (param == "rule_id" && path.starts_with("/subscriptions/:sid/forward-rules/:rule_id")) {
    return "/subscriptions/:sid/forward-rules/:rule_id";
  }
  return param;
}

// Runs the sweep on the fixture's server. MakeIDs first fills ids_ and the two tokens through real
// requests; Sweep then turns one row into a series of probes; Probe sends each one and judges the
// answer together with the log records it left. The ids and accounts are shared by all rows, so
// whatever one row changes is still changed for the rows after it.
class RouteSweepHTTPTest : public SubscriptionAPITest {
 protected:
  void Configure() override {
    // Has the fixture log into the capture, which is what lets Probe read back the records that a
    // request caused.
    log_ = logs_.Logger();
    github_.Release("v9.0.0", {"videdu-linux-amd64", "tavok-client-linux-amd64", "checksums.txt"});
    cfg_.AgentRelease.GitHubAPIURL = github_.BaseURL();
    // MakeIDs could not bind the accounts without this: its webhook calls carry the same constant
    // in their header.
    cfg_.Telegram.WebhookSecret = kSweepWebhookSecret;
    // Without an origin to hand the tokens to, the OAuth callback's page
    // is a fault of the deployment, recorded as such.
    cfg_.Server.AllowedOrigins = {"https://app.example"};
  }

  // A text or number the answer holds at `pointer`, as text.
  static std::string Held(const HttpResponse& answer, const char* pointer) {
    // Parsed with exceptions off, so a body that is not JSON gives a discarded value and not a
    // throw; is_object() is then false and the failure below shows the text that came back.
    const json body = json::parse(answer.body, nullptr, false);
    const json::json_pointer at(pointer);
    // The order of the tests matters: contains() must hold before body[at] is read, since a const
    // value cannot be indexed at a place that is missing. A boolean, list, object or null at the
    // pointer is refused as well, because none of them can serve as an id or a token.
    if (!body.is_object() || !body.contains(at) || !(body[at].is_string() || body[at].is_number())) {
      // Recorded without stopping, and an empty string is returned, so MakeIDs runs on and the
      // test gives up after it through HasFailure.
      ADD_FAILURE() << "no " << pointer << " in " << answer.body.substr(0, 400);
      return "";
    }
    // A string is taken without its quotes and a number is written out, so 17 and "17" both give
    // 17, ready to be put into a path.
    return body[at].is_string() ? body[at].get<std::string>() : body[at].dump();
  }

  // The ids every row may name, made through the routes themselves.
  void MakeIDs() {
    // The order of what follows is fixed by what needs what: plans before subscriptions, the
    // resource group and the agent before the user's rules, and the announcement before the
    // notification it causes. The checks are EXPECTs, so a failed step is reported and the rest
    // still runs; the test then stops before any row is swept.
    const std::string user_sid = SIDOf(user_);
    // The part before the underscore follows the kind of id, so an unknown user is still asked for
    // with a user's prefix.
    ids_["/users"] = {user_sid, "usr_nothingHere0"};
    // The real address is expected to belong to an account that exists already; the other one is
    // never registered here.
    ids_["email"] = {"user@example.com", "nobody@example.com"};
    // The user subscribes to a plan that lets it run nodes of its own, and
    // to one whose group opens a forward agent to its rules.
    const auto plan_of = [&](const char* slug, const char* type) {
      // The slug also goes into the name, so the two plans differ in both. AllCycles() prices them
      // for the billing cycles, which the monthly subscriptions below rely on.
      const HttpResponse planned = CreatePlan(json{{"name", std::string("Plan ") + slug},
                                                   {"slug", slug},
                                                   {"plan_type", type},
                                                   {"is_public", true},
                                                   {"limits", {{"rule_limit", 50}}},
                                                   {"pricings", AllCycles()}});
      EXPECT_EQ(planned.status, 201) << planned.body;
      return Held(planned, "/data/id");
    };
    const auto subscribe = [&](const std::string& plan) {
      // The administrator subscribes the user and activates the subscription in the same request,
      // so no payment step is needed before the user's own routes can use it.
      const HttpResponse made =
          As(admin_, "POST", "/admin/subscriptions",
             json{{"user_id", user_sid}, {"plan_id", plan}, {"billing_cycle", "monthly"}, {"activate", true}}.dump());
      EXPECT_EQ(made.status, 201) << made.body;
      return Held(made, "/data/subscription/id");
    };
    // The hybrid plan comes first and is the one the rows name: it is stored under "/plans", which
    // is also what "{plan}" in a valid body turns into. The forward plan serves only the group and
    // the subscription behind ":sid".
    const std::string node_plan = plan_of("sweep", "hybrid");
    const std::string relay_plan = plan_of("relay", "forward");
    ids_["/plans"] = {node_plan, "plan_nothingHere0"};
    // The administrators' rows get the subscription to the hybrid plan, while the ":sid" rows get
    // the other one. A suspension sent by an administrator's row therefore leaves the subscription
    // that the user's later rows name as it was.
    ids_["/admin/subscriptions"] = {subscribe(node_plan), "sub_nothingHere0"};
    const std::string relay_subscription = subscribe(relay_plan);
    ids_["sid"] = {relay_subscription, "sub_nothingHere0"};
    // Made under the same subscription that ":sid" stands for. The token routes carry both ids in
    // one path, so a token of another subscription would be looked up in the wrong place.
    const HttpResponse token = As(user_, "POST", "/subscriptions/" + relay_subscription + "/tokens",
                                  json{{"name", "sweep"}, {"scope", "read_only"}}.dump());
    EXPECT_EQ(token.status, 201) << token.body;
    ids_["token_id"] = {Held(token, "/data/token_id"), "stoken_nothingHere0"};

    // Tied to the forward plan, because the user reaches the agent through it: the user's
    // subscription is to this plan, and the agent is added to this group further down.
    const HttpResponse group =
        As(admin_, "POST", "/admin/resource-groups", json{{"name", "sweep"}, {"plan_id", relay_plan}}.dump());
    EXPECT_EQ(group.status, 201) << group.body;
    const std::string group_sid = Held(group, "/data/sid");
    ids_["/admin/resource-groups"] = {group_sid, "rg_nothingHere0"};

    const HttpResponse node = As(admin_, "POST", "/nodes",
                                 json{{"name", "sweep"},
                                      {"server_address", "198.51.100.7"},
                                      {"agent_port", 8388},
                                      {"protocol", "shadowsocks"},
                                      {"encryption_method", "aes-256-gcm"}}
                                     .dump());
    EXPECT_EQ(node.status, 201) << node.body;
    // The answer to a new node gives its number, while the paths want its SID, so the next step
    // asks the repository directly for it.
    const std::string node_id = Held(node, "/data/NodeID");
    // std::stoull throws on an empty text. Held has already recorded the failure, so leaving early
    // loses nothing: the test does not go on to the rows.
    if (node_id.empty()) return;
    const std::string node_sid =
        router_->nodes->NodeRepo->GetByID(shared::Context::Background(), std::stoull(node_id))->SID();
    // Kept from the answer that created the node. The row that makes new node tokens is marked
    // destructive, so it never touches this node and the token keeps working.
    node_token_ = Held(node, "/data/APIToken");
    // The same node goes under two keys, because administrators' routes call it ":id" and the node
    // agents' routes call it ":nodesid". The second must be the node that node_token_ belongs to.
    ids_["/nodes"] = {node_sid, "node_nothingHere0"};
    ids_["nodesid"] = {node_sid, "node_nothingHere0"};
    // A second node, owned by the user, since the routes under "/user/nodes" are about the
    // caller's own nodes. It is possible only because the hybrid subscription above is already
    // active.
    const HttpResponse user_node = As(user_, "POST", "/user/nodes",
                                      json{{"name", "mine"},
                                           {"server_address", "198.51.100.8"},
                                           {"agent_port", 8388},
                                           {"protocol", "shadowsocks"},
                                           {"method", "aes-256-gcm"}}
                                          .dump());
    EXPECT_EQ(user_node.status, 201) << user_node.body;
    ids_["/user/nodes"] = {Held(user_node, "/data/NodeSID"), "node_nothingHere0"};

    // The allowed range 30000-30100 has to contain the ports of the three rules made below, which
    // are 30000, 30001 and 30002.
    const HttpResponse agent =
        As(admin_, "POST", "/forward-agents",
           json{{"name", "sweep"}, {"public_address", "relay.example"}, {"allowed_port_range", "30000-30100"}}.dump());
    EXPECT_EQ(agent.status, 201) << agent.body;
    const std::string agent_sid = Held(agent, "/data/id");
    agent_token_ = Held(agent, "/data/token");
    ids_["/forward-agents"] = {agent_sid, "fa_nothingHere0"};
    ids_["agent_id"] = {agent_sid, "fa_nothingHere0"};
    // Must come before the user's rules: putting the agent into the group is what opens it to a
    // subscriber of the group's plan.
    const HttpResponse opened = As(admin_, "POST", "/admin/resource-groups/" + group_sid + "/forward-agents",
                                   json{{"agent_ids", {agent_sid}}}.dump());
    EXPECT_EQ(opened.status, 200) << opened.body;

    // Makes one rule on the shared agent through the given route. The port sets the listening port
    // and also the name, so 30001 gives "rule30001"; each call needs its own port because all
    // three rules listen on the same agent.
    const auto direct_rule = [&](const SignedIn& who, const std::string& target, int port) {
      const HttpResponse made = As(who, "POST", target,
                                   json{{"agent_id", agent_sid},
                                        {"rule_type", "direct"},
                                        {"name", "rule" + std::to_string(port)},
                                        {"listen_port", port},
                                        {"target_address", "203.0.113.9"},
                                        {"target_port", 443},
                                        {"protocol", "tcp"}}
                                       .dump());
      EXPECT_EQ(made.status, 201) << target << ": " << made.body;
      return Held(made, "/data/id");
    };
    // Three rules are made, one for each way of owning one: the administrator's, the user's, and
    // the one under a subscription. Each is stored under the key that SweepParamKind gives for its
    // routes, and the administrator's also stands for the plain ":rule_id" of the agents' routes.
    const std::string rule_sid = direct_rule(admin_, "/forward-rules", 30000);
    ids_["/forward-rules"] = {rule_sid, "fr_nothingHere0"};
    ids_["rule_id"] = {rule_sid, "fr_nothingHere0"};
    ids_["/user/forward-rules"] = {direct_rule(user_, "/user/forward-rules", 30001), "fr_nothingHere0"};
    ids_["/subscriptions/:sid/forward-rules/:rule_id"] = {
        direct_rule(user_, "/subscriptions/" + relay_subscription + "/forward-rules", 30002), "fr_nothingHere0"};

    const HttpResponse ticket = As(user_, "POST", "/tickets",
                                   json{{"title", "sweep"},
                                        {"description", "a ticket the sweep names"},
                                        {"category", "technical"},
                                        {"priority", "low"}}
                                       .dump());
    EXPECT_EQ(ticket.status, 201) << ticket.body;
    // Tickets, announcements and notifications are named by numbers, so the id that names nothing
    // is a number too, far above what the few records made here can reach.
    ids_["/tickets"] = {Held(ticket, "/data/TicketID"), "999999"};

    // Published with a notice to every user: the user's notification.
    const HttpResponse announcement =
        As(admin_, "POST", "/announcements",
           json{{"title", "sweep"}, {"content", "words"}, {"type", "system"}, {"priority", 1}}.dump());
    EXPECT_EQ(announcement.status, 201) << announcement.body;
    const std::string announcement_id = Held(announcement, "/data/id");
    ids_["/announcements"] = {announcement_id, "999999"};
    // Creating the announcement alone notifies nobody; the notification read below comes from
    // publishing it with send_notification set.
    const HttpResponse published = As(admin_, "PATCH", "/announcements/" + announcement_id + "/status",
                                      json{{"status", "published"}, {"send_notification", true}}.dump());
    EXPECT_EQ(published.status, 200) << published.body;
    const HttpResponse notices = As(user_, "GET", "/notifications");
    const json listed = json::parse(notices.body, nullptr, false);
    // Both ids start as the one that names nothing, so the entry exists even when no notification
    // is found and the failure below is the only one about it.
    ids_["/notifications"] = {"999999", "999999"};
    if (listed.contains("/data/items/0/id"_json_pointer)) {
      // dump() writes the number as digits, which is the form the path needs.
      ids_["/notifications"].real = listed["/data/items/0/id"_json_pointer].dump();
    } else {
      ADD_FAILURE() << "the user has no notification: " << notices.body.substr(0, 400);
    }

    // Both bound to Telegram, through the bot's own commands, so that the
    // preferences are judged.
    const auto bind = [&](const SignedIn& who, const char* route, const char* command, int telegram_id) {
      // Asking for the status also yields the code that the bot's command has to carry. The code
      // belongs to the account that asked, so the request is made as that account.
      const HttpResponse status = As(who, "GET", route);
      const std::string code = Held(status, "/data/verify_code");
      // The shape of a Telegram update holding one text message, such as "/bind" followed by a
      // space and the code. The sender and the chat get the same id, and the two accounts use
      // different ones, 4242 and 4343, so they do not claim the same Telegram user.
      const json update = {{"update_id", telegram_id},
                           {"message",
                            {{"message_id", 1},
                             {"from", {{"id", telegram_id}, {"username", "sweep"}}},
                             {"chat", {{"id", telegram_id}}},
                             {"text", std::string(command) + " " + code}}}};
      const HttpResponse bound =
          Call("POST", "/webhooks/telegram", update.dump(), {{"X-Telegram-Bot-Api-Secret-Token", kSweepWebhookSecret}});
      // The message is checked and not the status, because it is the text of the answer that says
      // whether the binding was made.
      EXPECT_EQ(json::parse(bound.body, nullptr, false).value("message", ""), "success") << bound.body;
    };
    // The user and the administrator bind through different routes and different commands. Both
    // must be bound before the sweep, since a preferences route has nothing to change for an
    // account without a binding.
    bind(user_, "/telegram/binding", "/bind", 4242);
    bind(admin_, "/admin/telegram/binding", "/adminbind", 4343);

    // These two parameters are not records but fixed words that the server knows, so nothing is
    // made for them; "nothing" is simply a word that is neither a category nor a provider.
    ids_["category"] = {"general", "nothing"};
    ids_["provider"] = {"github", "nothing"};
  }

  // Returns a reference into the map, which stays good because std::map does not move its entries
  // when others are added.
  const SweepIDs& IDsFor(const std::string& path, const std::string& param) {
    const std::string kind = SweepParamKind(path, param);
    auto it = ids_.find(kind);
    if (it == ids_.end()) {
      // A gap in the ids fails the test but does not stop it. The static pair gives the reference
      // something to point to, and "x" keeps the path filled, so the other rows are still swept.
      ADD_FAILURE() << "no ids for :" << param << " of " << path;
      static const SweepIDs none{"x", "x"};
      return none;
    }
    return it->second;
  }

  // A row's body with the fixture's ids in place of their marks.
  std::string WithIDs(std::string text) {
    // Each mark is paired with the key of ids_ whose real id replaces it. The id goes into the
    // text of a JSON string without escaping, so it must hold no quotes or backslashes.
    for (const auto& [mark, kind] : std::vector<std::pair<std::string, std::string>>{{"{plan}", "/plans"},
                                                                                     {"{node}", "/nodes"},
                                                                                     {"{agent}", "/forward-agents"},
                                                                                     {"{rule}", "/forward-rules"}}) {
      // Each search starts again from the beginning, so all places of a mark are replaced. It ends
      // only because an id does not itself contain the mark.
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), ids_[kind].real);
      }
    }
    return text;
  }

  // The path with every parameter named by `pick` (which is told the
  // parameter's name and its ids).
  template <typename Pick>
  std::string Fill(const std::string& path, Pick pick) {
    // Copies the path character by character and asks `pick` at each colon.
    // "/subscriptions/:sid/tokens/:token_id" leads to two calls, first with "sid" and then with
    // "token_id", and the text between them is kept. What `pick` returns goes in as it is, with no
    // URL encoding.
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
      if (path[i] == ':') {
        std::size_t end = path.find('/', i);
        // A parameter at the end of the path has no slash after it, so it runs to the end of the
        // text.
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(i + 1, end - i - 1);
        out += pick(name, IDsFor(path, name));
        // Continues at the slash, not after it, so that the slash is copied as ordinary text.
        i = end;
      } else {
        out += path[i++];
      }
    }
    return out;
  }

  // Lists the names without their colons, in the order of the path:
  // "/subscriptions/:sid/tokens/:token_id" gives "sid" and "token_id". Sweep also uses an empty
  // result to tell that a row names no id.
  static std::vector<std::string> Params(const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t i = path.find(':'); i != std::string::npos; i = path.find(':', i + 1)) {
      const std::size_t end = path.find('/', i);
      out.push_back(path.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
    }
    return out;
  }

  Headers CredentialsOf(SweepWho who) {
    switch (who) {
      case SweepWho::Admin:
        return {{"Authorization", "Bearer " + admin_.access}};
      case SweepWho::User:
        return {{"Authorization", "Bearer " + user_.access}};
      case SweepWho::Spare: {
        // The counter makes each address new: spare1, spare2 and so on. The account is made on
        // each call, because a probe that reaches the logout route ends the session and the next
        // probe needs a live one.
        const SignedIn spare = NewAccount("spare" + std::to_string(++spares_) + "@example.com");
        return {{"Authorization", "Bearer " + spare.access}};
      }
      case SweepWho::NodeToken:
        return {{"X-Node-Token", node_token_}};
      case SweepWho::AgentToken:
        return {{"Authorization", "Bearer " + agent_token_}};
      case SweepWho::WebhookSecret:
        return {{"X-Telegram-Bot-Api-Secret-Token", kSweepWebhookSecret}};
      case SweepWho::None:
        break;
    }
    // Reached by None. The switch has no default, so a compiler that warns about unhandled
    // enumerators can point out a new SweepWho value here.
    return {};
  }

  // One request of the sweep and what it left: its answer below 500, no
  // error but the routes' own, at most one warning besides its own record.
  void Probe(const SweepRow& row, const std::string& probe, const std::string& target, const std::string& body) {
    // Must stay above the count of records: for a Spare row this line registers an account, and
    // what that logs is not the probe's doing.
    Headers headers = CredentialsOf(row.who);
    headers.emplace_back("Content-Type", "application/json");
    // Marks where this probe's records start. Whatever is logged between here and the reading
    // below is charged to this probe, whichever part of the server wrote it.
    const std::size_t before = logs_.Count();
    // A body goes out with every method, GET and DELETE included, which is one more careless thing
    // a client can do.
    const HttpResponse answer = SendRequest(server_->Port(), row.method, target, body, headers);
    ++requests_;
    // Names the probe by the row's path and a short description, not by the target, which may hold
    // an id of 5,000 characters.
    const std::string where = std::string(row.method) + " " + row.path + " (" + probe + ")";
    // Needed beside the next check: a status of zero is below 500 as well and would pass there,
    // though it is no HTTP answer.
    EXPECT_GT(answer.status, 0) << where;
    EXPECT_LT(answer.status, 500) << where << ": " << answer.body.substr(0, 400);
    std::vector<json> errors, warnings;
    for (auto& r : logs_.RecordsFrom(before)) {
      // The request's own record is left out whatever its level, so a refusal that the server
      // notes there as a warning does not use up the one warning allowed.
      if (r.value("msg", "") == "HTTP request completed") continue;
      const std::string level = r.value("level", "");
      // An error whose message is on the list is dropped here altogether; it is not counted as a
      // warning either, because the second branch looks only at the level.
      if (level == "ERROR" && !RoutesOwnErrors().contains(r.value("msg", "")))
        errors.push_back(std::move(r));
      else if (level == "WARN")
        warnings.push_back(std::move(r));
    }
    EXPECT_TRUE(errors.empty()) << where << ": " << Shown(errors);
    // One warning is allowed because a route may note the refusal itself. Two would mean that the
    // same mistake is recorded twice, which is how a client could fill the log.
    EXPECT_LE(warnings.size(), 1u) << where << ": " << Shown(warnings);
  }

  static std::string Shown(const std::vector<json>& records) {
    std::string out;
    for (const auto& r : records) {
      // Each record is cut to 300 characters, since one that quotes an over-long field would
      // otherwise bury the message.
      out += r.value("level", "") + " " + r.value("msg", "") + " " + r.dump().substr(0, 300) + "\n";
    }
    return out;
  }

  // Sends one row's probes, from those that fail earliest to those that get furthest. For the row
  // "/users/:id/password" with its single field password:t that makes eight: two general bodies,
  // the wrong type and the long text alone, the same two inside a valid body, and the unknown and
  // the over-long id. Without a valid body, the third pair is left out.
  void Sweep(const SweepRow& row) {
    const SweepBody body = ParseSweepBody(row.body);
    // Gives the object as it is, or as the only element of an array when the route takes a list,
    // so an empty object becomes [{}] there. The array is asked for by name because json's brace
    // syntax can be read in more than one way.
    const auto wrap = [&](json object) { return body.list ? json::array({std::move(object)}).dump() : object.dump(); };
    // Chooses the usual id for a parameter. For a destructive row it is the one that names
    // nothing, in all of its probes, so the route cannot remove or re-key what later rows need.
    const auto real = [&](const std::string&, const SweepIDs& ids) { return row.destructive ? ids.none : ids.real; };
    const std::string target = Fill(row.path, real);

    // The text breaks off inside an object, so parsing fails before any field is looked at.
    Probe(row, "a body that is not JSON", target, "{\"not\": json");
    Probe(row, "an empty object", target, wrap(json::object()));
    for (const SweepField& f : body.fields) {
      // The field is sent alone, so on a route with required fields the refusal may be about the
      // missing ones. The probes built on the valid body further down close that gap.
      Probe(row, f.name + " of the wrong type", target, wrap(json{{f.name, WrongKindFor(f.kind)}}));
      if (f.kind == 't') Probe(row, f.name + " far too long", target, wrap(json{{f.name, kSweepLongText}}));
    }
    // Routes without a valid body still need something to send with the unknown ids; an empty
    // object is at least JSON.
    const std::string valid = std::string(row.valid).empty() ? "{}" : WithIDs(row.valid);
    if (!std::string(row.valid).empty()) {
      // A body the route takes but for one field, so that the field's own
      // rules (past the body's binding) judge it.
      const json base = json::parse(valid);
      // Each turn starts from a fresh copy of the good body and spoils one field, so a refusal can
      // only be about that field. A field that the good body lacks is added by the assignment.
      for (const SweepField& f : body.fields) {
        // A list body cannot be indexed by a field's name; json throws for that. The row's fields
        // have already been sent inside an array by the loop above.
        if (body.list) break;
        json wrong = base;
        wrong[f.name] = WrongKindFor(f.kind);
        Probe(row, "a good body but " + f.name + " of the wrong type", target, wrong.dump());
        // Only text has a length to exceed, so the other kinds stop after the wrong type.
        if (f.kind != 't') continue;
        json long_text = base;
        long_text[f.name] = kSweepLongText;
        Probe(row, "a good body but " + f.name + " far too long", target, long_text.dump());
      }
      // Sent twice where it names no id: the second asks for what the
      // first made (a conflict the client may retry, or its like).
      if (Params(row.path).empty()) {
        Probe(row, "a good body", target, valid);
        Probe(row, "the same good body again", target, valid);
      }
    }
    // One parameter at a time is spoiled while the others keep their usual ids. On
    // "/subscriptions/:sid/tokens/:token_id/refresh" the second round thus has a real
    // subscription, and it is the token's lookup that has to refuse.
    for (const std::string& param : Params(row.path)) {
      const auto naming = [&](const std::string& value) {
        return Fill(row.path, [&](const std::string& name, const SweepIDs& ids) {
          return name == param ? value : real(name, ids);
        });
      };
      // The valid body goes with it, so that a route which checks its body first does not stop
      // there and leave the lookup untried.
      Probe(row, ":" + param + " naming nothing", naming(IDsFor(row.path, param).none), valid);
      Probe(row, ":" + param + " far too long", naming(kSweepLongID), valid);
    }
  }

  // Holds the server's records as JSON. Probe reads only those written since its own mark, so
  // nothing has to be cleared between requests.
  LogCapture logs_;
  FakeGitHub github_{std::vector<std::string>{"tavok-inc/videdu", "tavok-inc/tavok-client"}};
  // Keyed by what SweepParamKind returns: a path prefix for most ids, otherwise the parameter's
  // bare name. MakeIDs fills it before the first row, and WithIDs and IDsFor read it.
  std::map<std::string, SweepIDs> ids_;
  std::string node_token_;
  std::string agent_token_;
  // Numbers the accounts made for Spare rows over the whole sweep, so no address is registered
  // twice.
  int spares_ = 0;
  // Counts the probes only, not the requests that MakeIDs or a new spare account needs; it ends up
  // in the test's report.
  int requests_ = 0;
};

// Checks the table against the engine's routes in both directions, then sweeps it. The
// expectations do not stop the run, so a single pass reports all the rows that fail.
TEST_F(RouteSweepHTTPTest, EveryRouteAnswersAClientsMistakesBelow500WithoutAnErrorRecord) {
  MakeIDs();
  // Without a full set of ids most probes would fail for reasons of their own and hide the step in
  // MakeIDs that went wrong.
  if (HasFailure()) return;

  std::map<std::pair<std::string, std::string>, const SweepRow*> table;
  for (const SweepRow& row : SweepTable()) {
    // emplace leaves the map alone when the key is there already and says so in `second`, which is
    // how a route written twice in the table is found.
    const bool fresh = table.emplace(std::pair{std::string(row.method), std::string(row.path)}, &row).second;
    EXPECT_TRUE(fresh) << "two rows for " << row.method << " " << row.path;
  }
  // Gathered while the routes are checked against the table, so that the loop over the rows can
  // ask the opposite question: whether the engine still has the route.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& route : router_->engine->Routes()) {
    listed.emplace(route.method, route.path);
    // A skipped route needs its row too. The reason for skipping it then stands in the table, and
    // a new route cannot go unswept unnoticed.
    EXPECT_TRUE(table.contains({route.method, route.path})) << "no row for " << route.method << " " << route.path;
  }
  // In the table's order: a route that ends what a later one needs (an
  // unbinding, a disabling) comes after it.
  int swept = 0;
  for (const SweepRow& row : SweepTable()) {
    // Comes before the skip, so a row left behind by a removed or renamed route is reported even
    // when it is never sent.
    EXPECT_TRUE(listed.contains({row.method, row.path})) << "a row for no route: " << row.method << " " << row.path;
    if (row.skipped != nullptr) continue;
    // Adds the row to failures raised below Sweep without a `where` of their own, such as those
    // from IDsFor or from making a spare account.
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    Sweep(row);
    ++swept;
  }
  // Both numbers go into the test's report, where a sudden drop shows that the sweep covers less
  // than it did, even though it still passes.
  RecordProperty("routes_swept", swept);
  RecordProperty("requests", requests_);
}

}  // namespace
}  // namespace tavok::testing
