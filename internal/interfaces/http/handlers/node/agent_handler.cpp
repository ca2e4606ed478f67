/*
 * Answers what a node's agent asks and reports over HTTP: its configuration, its subscribers,
 * traffic, status and who is online. Each handler runs inside Respond, calls ValidateNodeAccess
 * first and uses the id it returns, so an exception anywhere in the body ends in the route's
 * Failure answer. The two pulls hand AnswerPull a closure that produces the data; the three
 * reports go through ReadReport, which turns a bad body into a 400 before a use case sees it. The
 * handler itself keeps no state between requests beyond the collaborators it was built with.
 */
#include "internal/interfaces/http/handlers/node/agent_handler.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/intake/ports.hpp"
#include "internal/application/node/dto/node_config_dto.hpp"
#include "internal/application/node/dto/node_subscription_dto.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/application/node/usecases/get_node_config_use_case.hpp"
#include "internal/application/node/usecases/get_node_subscriptions_use_case.hpp"
#include "internal/application/node/usecases/report_node_status_use_case.hpp"
#include "internal/application/node/usecases/report_online_subscriptions_use_case.hpp"
#include "internal/interfaces/http/middleware/agent_budget.hpp"
#include "internal/interfaces/http/middleware/node_token.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace errors = shared::errors;
using nlohmann::json;
using nlohmann::ordered_json;

// Failures the use cases leave unnamed answer 500 with the route's own
// words; refusals (AppError) answer as they are. Where the route says how,
// a store that could not answer is a 503 with those words (the agent comes
// back), never a refusal or "not found".
FailureAnswer Failure(std::string message, std::optional<std::string> unavailable = std::nullopt) {
  FailureAnswer answer = [message = std::move(message)](Context& c, const std::exception_ptr& failure) {
    if (errors::GetAppError(failure)) {
      ErrorResponseWithError(c, failure);
      return;
    }
    ErrorResponse(c, 500, message);
  };
  // Without these words a failure that is not an AppError gets the 500 message; the status report
  // is the route that leaves them out.
  if (!unavailable) return answer;
  return AnswerUnavailableWith(std::move(*unavailable), std::move(answer));
}

// Shared by the two pulls; the traffic and online reports repeat their 500 message for the 503, so
// there only the status code tells the two apart.
constexpr const char* kAgentStoreUnavailable = "service unavailable";

// The earliest end among the listed subscribers: the list is not given
// again from memory past it.
std::optional<shared::Instant> EarliestEnd(const std::vector<application::node::NodeSubscriptionInfo>& list) {
  // Stays empty for an empty list or one where nobody has an end, and the answer then carries no
  // end of its own.
  std::optional<shared::Instant> until;
  for (const auto& s : list) {
    // Zero or less means no end. Counted in, it would win every comparison: with 0, 1800000000 and
    // 1700000000 the result must be 1700000000, not 0.
    if (s.ExpireTime <= 0) continue;
    const shared::Instant end{std::chrono::seconds(s.ExpireTime)};
    if (!until || end < *until) until = end;
  }
  return until;
}

// Always throws; the attribute lets Count end on this call without a return. ReadReport is what
// turns the error into a 400, so a caller that parses outside it gets the plain error.
[[noreturn]] void Invalid(const std::string& why) { throw errors::Error("invalid request body: " + why); }

// A missing key and an explicit null read the same. The null is static because a reference is
// returned; otherwise the reference points into object and is good only as long as object lives.
const json& Field(const json& object, const char* key) {
  static const json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Missing, null, non-string and empty values are refused with the same words. The type test must
// come first, since get_ref throws its own error on any other type.
std::string RequiredString(const json& object, const char* key) {
  const json& v = Field(object, key);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) Invalid(std::string(key) + " is required");
  return v.get<std::string>();
}

std::int64_t Count(const json& object, const char* key) {
  const json& v = Field(object, key);
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) {
    // Compared as unsigned before the cast: 9223372036854775808 would otherwise turn into a
    // negative count.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Invalid(std::string(key) + " is out of range");
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // The parser stores whole numbers from 0 up as unsigned, so a signed one here is negative.
  // is_number_integer is also true for unsigned values, which is why this test stands after that
  // branch.
  if (v.is_number_integer()) Invalid(std::string(key) + " must be at least 0");
  Invalid(std::string(key) + " must be an integer");
}

// A discarded value is the parser's sign of failure and holds no data, so it is stopped here
// rather than passed on to a reader that would blame the wrong thing.
json ParseReportBody(const Context& c) {
  json body = shared::utils::ParseUntrustedJSON(c.Body());
  if (body.is_discarded()) {
    Invalid("not JSON or nested deeper than " + std::to_string(shared::utils::kMaxJSONDepth) + " levels");
  }
  return body;
}

// Reads the body with `read`; a failure is logged with `what` and refused
// with 400 "invalid request body".
template <typename Read>
auto ReadReport(const Context& c, const shared::logger::LoggerPtr& log, const char* what, std::uint64_t node_id,
                Read&& read) {
  // Parsing and reading share one closure, so broken JSON and a wrong field get the same log
  // record and the same 400.
  return errors::WrapErrors(
      errors::NewUntypedError(errors::ErrorType::Validation, "invalid request body"),
      [&] { return read(ParseReportBody(c)); },
      shared::logger::OnFailure(log, shared::logger::Level::Warn, what, "node_id", node_id));
}

}  // namespace

// All or nothing: one bad item refuses the whole report. An empty array gives an empty list, and
// repeated subscriptions stay separate items in the order sent.
std::vector<application::common::dto::ReportedTraffic> ParseTrafficReport(const json& body) {
  if (!body.is_array()) Invalid("a traffic report is an array");
  std::vector<application::common::dto::ReportedTraffic> items;
  items.reserve(body.size());
  for (const json& e : body) {
    if (!e.is_object()) Invalid("a traffic item is an object");
    items.push_back({RequiredString(e, "subscription_id"), Count(e, "upload"), Count(e, "download")});
  }
  return items;
}

// The subscriptions key must be there even when nobody is online: an empty array passes, a missing
// or null one is refused. The ip is only required to be a non-empty string; its form is not
// checked here.
std::vector<application::node::OnlineSubscriptionItem> ParseOnlineReport(const json& body) {
  if (!body.is_object()) Invalid("an online report is an object");
  const json& list = Field(body, "subscriptions");
  if (!list.is_array()) Invalid("subscriptions is required");
  std::vector<application::node::OnlineSubscriptionItem> items;
  for (const json& e : list) {
    if (!e.is_object()) Invalid("an online item is an object");
    items.push_back({RequiredString(e, "subscription_id"), RequiredString(e, "ip")});
  }
  return items;
}

AgentHandler::AgentHandler(std::shared_ptr<application::node::GetNodeConfigExecutor> config,
                           std::shared_ptr<application::node::GetNodeSubscriptionsExecutor> subscriptions,
                           std::shared_ptr<application::intake::ReportSubscriptionUsageExecutor> usage,
                           std::shared_ptr<application::node::ReportNodeStatusExecutor> status,
                           std::shared_ptr<application::node::ReportOnlineSubscriptionsExecutor> online,
                           AgentAnswering answering, shared::logger::LoggerPtr logger)
    : config_(std::move(config)),
      subscriptions_(std::move(subscriptions)),
      usage_(std::move(usage)),
      status_(std::move(status)),
      online_(std::move(online)),
      answering_(std::move(answering)),
      logger_(std::move(logger)) {
  // Tests the member, since the parameter has been moved from by now. The status and online
  // reports use Calls without a test of their own, so a missing one has to stop construction.
  if (!answering_.Calls || !answering_.Answers) throw std::invalid_argument("AgentHandler: no store calls or answers");
}

// Returns the id found in the request context, never one taken from the path; the path's id only
// has to match. Each refusal is the same 403 "access denied", and the reason goes to the log
// alone.
std::uint64_t AgentHandler::ValidateNodeAccess(const Context& c) const {
  // Logs and builds the error but leaves the throw to the caller, so each check below visibly ends
  // the method.
  const auto denied = [&](const std::string& why) {
    logger_->Warn("node access validation failed", "error", why, "ip", c.ClientIP());
    return errors::NewUntypedError(errors::ErrorType::Forbidden, "access denied");
  };
  const std::any* id = c.Get(middleware::kNodeIDKey);
  if (id == nullptr) throw denied("node_id not found in context");
  // The pointer form gives null on another type instead of throwing, and the match is exact: an id
  // stored as a signed integer is refused too.
  const auto* node_id = std::any_cast<std::uint64_t>(id);
  if (node_id == nullptr) throw denied("invalid node_id type in context");
  const std::any* sid = c.Get(middleware::kNodeSIDKey);
  if (sid == nullptr) throw denied("node_sid not found in context");
  const auto* node_sid = std::any_cast<std::string>(sid);
  if (node_sid == nullptr) throw denied("invalid node_sid type in context");

  // The path's id as the record and the answer repeat it: cut.
  const std::string requested = c.Param("nodesid");
  // The form is checked before the comparison, so a malformed id is logged as such and not as a
  // token for another node.
  if (errors::Capture([&] { shared::id::ValidatePrefix(requested, "node"); })) {
    throw denied("invalid node SID format: " + shared::utils::Echo(requested));
  }
  if (requested != *node_sid) {
    // One record for the refusal: this one names both nodes.
    logger_->Warn("node access denied: token does not match requested node", "requested_node_sid",
                  shared::utils::Echo(requested), "authenticated_node_sid", *node_sid, "ip", c.ClientIP());
    throw errors::NewUntypedError(errors::ErrorType::Forbidden, "access denied");
  }
  return *node_id;
}

void AgentHandler::GetConfig(Context& c) const {
  Respond(
      c,
      [&] {
        const std::uint64_t node_id = ValidateNodeAccess(c);
        // An absent node_type reads as "". The same value goes to AnswerPull beside the node id
        // and to Execute; keep the two equal, so that the question describes the data produced for
        // it.
        const std::string type = c.Query("node_type").value_or("");
        auto data = AnswerPull(
            c, answering_, application::common::AgentQuestion::NodeConfig, node_id, type,
            [config = config_, ctx = c.Ctx(), node_id, type] {
              return PulledAnswer{application::node::ToJSON(config->Execute(ctx, node_id, type)), std::nullopt};
            },
            logger_);
        SuccessResponse(c, std::move(data), "node configuration retrieved successfully");
      },
      Failure("failed to retrieve node configuration", kAgentStoreUnavailable));
}

void AgentHandler::GetSubscriptions(Context& c) const {
  Respond(
      c,
      [&] {
        const std::uint64_t node_id = ValidateNodeAccess(c);
        auto data = AnswerPull(
            c, answering_, application::common::AgentQuestion::NodeSubscribers, node_id, "",
            [subscriptions = subscriptions_, ctx = c.Ctx(), node_id] {
              const auto list = subscriptions->Execute(ctx, node_id);
              // The end is taken from the very list being answered. The configuration above has
              // nothing that runs out and passes none.
              return PulledAnswer{application::node::ToJSON(list), EarliestEnd(list)};
            },
            logger_);
        SuccessResponse(c, std::move(data), "subscription list retrieved successfully");
      },
      Failure("failed to retrieve subscription list", kAgentStoreUnavailable));
}

// Two limits go into the use case: AnswerBy, through the context, bounds the whole call, while the
// last argument bounds only the question about the served subscriptions. Passing the current time
// there leaves that question no time at all.
void AgentHandler::ReportTraffic(Context& c) const {
  Respond(
      c,
      [&] {
        const std::uint64_t node_id = ValidateNodeAccess(c);
        const auto items = ReadReport(c, logger_, "invalid usage report request body", node_id, ParseTrafficReport);
        // The served subscriptions are asked within what is left of the
        // budget, and not at all when the token check found the store
        // away: a report that names one they cannot tell about answers 503,
        // as does one Redis has not staged by the report's answer.
        const auto budget = middleware::AgentBudgetOf(c);
        const auto result =
            usage_->Execute(c.Ctx().WithDeadline(budget.AnswerBy), node_id, items,
                            budget.StoreUnavailable ? std::chrono::steady_clock::now() : budget.Deadline);
        ordered_json data = ordered_json::object();
        data["subscriptions_updated"] = result.SubscriptionsUpdated;
        SuccessResponse(c, data, "usage reported successfully");
      },
      Failure("failed to process usage report", "failed to process usage report"));
}

// Works in two stages with different weight: a failure of StoreStatus fails the request, one of
// FollowUp is only logged at debug level and the agent still gets "ok".
void AgentHandler::UpdateStatus(Context& c) const {
  Respond(
      c,
      [&] {
        const std::uint64_t node_id = ValidateNodeAccess(c);
        auto metrics = ReadReport(c, logger_, "invalid status report request body", node_id,
                                  application::common::dto::MetricsFromJSON);
        application::node::ReportNodeStatusCommand report{node_id, std::move(metrics)};
        // Must come before the follow-up, which moves report into its closure and leaves nothing
        // here to store.
        status_->StoreStatus(c.Ctx(), report);
        // The steps in the node row can wait for a later report: they are
        // given what is left of the budget, and the answer does not wait
        // for them past it.
        if (auto late = errors::Capture([&] {
              // The closure owns the report and a share of the use case, because the answer may be
              // sent while it still runs.
              answering_.Calls->Call(middleware::AgentBudgetOf(c),
                                     [status = status_, ctx = c.Ctx(), report = std::move(report)] {
                                       status->FollowUp(ctx, report);
                                       // The follow-up has no result; the value only gives the
                                       // call something to return.
                                       return true;
                                     });
            })) {
          logger_->Debug("node status report: node row left for a later report", "node_id", node_id, "error", late);
        }
        SuccessResponse(c, ordered_json{{"status", "ok"}}, "status updated successfully");
      },
      Failure("failed to process status report"));
}

void AgentHandler::UpdateOnlineSubscriptions(Context& c) const {
  Respond(
      c,
      [&] {
        const std::uint64_t node_id = ValidateNodeAccess(c);
        const auto items =
            ReadReport(c, logger_, "invalid online subscriptions report request body", node_id, ParseOnlineReport);
        // Unlike the status follow-up, this call's result is the answer, so running out of budget
        // or failing here fails the request. The count is what the use case returns, not the
        // number of items sent.
        const std::int64_t online = answering_.Calls->Call(
            middleware::AgentBudgetOf(c),
            [online = online_, ctx = c.Ctx(), node_id, items] { return online->Execute(ctx, node_id, items); });
        SuccessResponse(c, ordered_json{{"online_count", online}}, "online subscriptions updated successfully");
      },
      Failure("failed to process online subscriptions report", "failed to process online subscriptions report"));
}

}  // namespace tavok::interfaces::http::handlers
