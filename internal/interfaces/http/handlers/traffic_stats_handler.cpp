/*
 * Answers the traffic statistics routes: an overview, paged lists, rankings and a trend over a
 * range of business days. Every route calls Serve, which binds the query for the route's Kind,
 * answers 400 if that fails, and otherwise runs the route's function on the bound values. Binding
 * errors travel as BindError and stay inside Serve; later failures go through Respond. The use
 * cases do the summing, and the code here only shapes the results as JSON, passing each byte count
 * through AnsweredBytes.
 */
#include "internal/interfaces/http/handlers/traffic_stats_handler.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/traffic_stats_use_cases.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace subscription_app = application::subscription;
namespace traffic = application::traffic;
using nlohmann::ordered_json;

// A query the binding refused, with the words the client sees.
struct BindError {
  // Not derived from std::exception, so a handler for that type would miss it. It must be thrown
  // only under BindStatsQuery, where Serve catches it.
  std::string message;
};

// Both years are included: 1678-01-01 and 2261-12-31 pass, 2262-01-01 is refused although part of
// that year would still fit.
constexpr long long kFirstStatsYear = 1678;
constexpr long long kLastStatsYear = 2261;

// YYYY-MM-DD read as the instant its business day begins: the day asked
// for is the day shown, whatever the host's own zone.
shared::Instant BusinessDay(const Context& c, const char* key) {
  const auto text = c.Query(key);
  if (!text || text->empty()) throw BindError{std::string(key) + " is required"};
  const std::string& t = *text;
  // The length and dashes are tested first, so the substr calls below stay in range. "2024-1-05"
  // has nine characters and fails here.
  const bool shaped = t.size() == 10 && t[4] == '-' && t[7] == '-';
  const auto y = shaped ? ParseQueryInt(t.substr(0, 4)) : std::nullopt;
  const auto m = shaped ? UnsignedNumber(t.substr(5, 2)) : std::nullopt;
  const auto d = shaped ? UnsignedNumber(t.substr(8, 2)) : std::nullopt;
  // Missing parts become 0 only so that the date can be built; the test below refuses them anyway.
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y.value_or(0))),
                                        std::chrono::month(static_cast<unsigned>(m.value_or(0))),
                                        std::chrono::day(static_cast<unsigned>(d.value_or(0)))};
  // ok() knows the calendar: 2024-02-29 passes, 2023-02-29 and month 13 do not. Year 0 is valid to
  // the library, hence the separate test for years below 1.
  if (!y || !m || !d || *y < 1 || !ymd.ok()) {
    throw BindError{"invalid " + std::string(key) + " date \"" + shared::utils::Echo(t) + "\", use YYYY-MM-DD"};
  }
  // An instant counts nanoseconds in 64 bits (1677-09-21 to 2262-04-11);
  // whole years inside that, whatever the business zone's offset.
  if (*y < kFirstStatsYear || *y > kLastStatsYear) {
    // A real date outside the range gets its own message, since telling the client to use
    // YYYY-MM-DD would not help. The test must come before the conversion, which could overflow.
    throw BindError{std::string(key) + " date must be between " + std::to_string(kFirstStatsYear) + "-01-01 and " +
                    std::to_string(kLastStatsYear) + "-12-31"};
  }
  // local_days carries no zone; the business zone is applied only in this step.
  return shared::biztime::FromBizLocal(std::chrono::local_days(ymd));
}

// The fallback is for a missing key only. A value that is present must be a number from 1 to
// `high`, or the request is refused: with a `high` of 100, 101 gives an error and is not cut to
// 100.
int Bounded(const Context& c, const char* key, int fallback, int high) {
  const auto text = c.Query(key);
  if (!text) return fallback;
  const auto v = ParseQueryInt(*text);
  if (!v || *v < 1 || *v > high) {
    throw BindError{std::string(key) + " must be a whole number from 1 to " + std::to_string(high)};
  }
  // The cast cannot lose anything, because the value has been held between 1 and `high`, itself an
  // int.
  return static_cast<int>(*v);
}

// What the routes bind: the range, and per route either a page, a limit
// or a granularity.
struct Bound {
  subscription_app::TrafficStatsQuery query;
  // Set from the query only for rankings; on other routes it keeps this default and is not read.
  int limit = 10;
  std::string granularity;
};

// Chooses which parameters are bound besides the range and resource type; parameters of another
// kind are ignored, not refused.
enum class Kind { List, Ranking, Trend };

// Stops at the first bad parameter, so the client learns of one error at a time, starting with
// `from`.
Bound BindStatsQuery(const Context& c, Kind kind) {
  Bound b;
  b.query.From = BusinessDay(c, "from");
  // Like `from`, this is the start of the named day, not its end; both are handed to the use case
  // that way.
  b.query.To = BusinessDay(c, "to");
  // An empty type is no type (the hour buckets read it so).
  b.query.ResourceType = c.Query("resource_type");
  if (b.query.ResourceType && b.query.ResourceType->empty()) b.query.ResourceType.reset();
  if (kind == Kind::List) {
    // The upper limit is 1073741824, which still fits an int.
    b.query.Page = Bounded(c, "page", 1, 1 << 30);
    b.query.PageSize = Bounded(c, "page_size", 20, 100);
  } else if (kind == Kind::Ranking) {
    b.limit = Bounded(c, "limit", 10, 100);
  } else {
    b.granularity = c.Query("granularity").value_or("");
    if (b.granularity.empty()) throw BindError{"granularity is required"};
    // The words must match exactly: "Day" is refused. The accepted text is later passed to the use
    // case unchanged.
    if (b.granularity != "hour" && b.granularity != "day" && b.granularity != "month") {
      throw BindError{"granularity must be one of: hour, day, month"};
    }
  }
  return b;
}

// Binds the query, runs fn on it and answers; a refused query answers 400,
// a failure of fn through the envelope after it is logged (a refusal by
// the use case, which records it, only by the request's record).
template <typename Fn>
void Serve(Context& c, const shared::logger::LoggerPtr& log, Kind kind, const char* bind_failure, const char* failure,
           Fn&& fn) {
  // Declared outside the try block so that the function run below can still read it.
  Bound q;
  try {
    q = BindStatsQuery(c, kind);
  } catch (const BindError& e) {
    log->Warn(bind_failure, "error", e.message);
    // The message goes to the client as it stands, so every BindError must be worded for that
    // reader.
    ErrorResponse(c, 400, e.message);
    // Without this return the route's function would run on a half-bound query and a second answer
    // would follow.
    return;
  }
  Respond(c, [&] {
    shared::errors::Observed([&] { fn(q); }, shared::errors::UnlessRefused(shared::logger::OnFailure(log, failure)));
  });
}

// Shared by the user and subscription rankings. Items keep the order they came in, and the rank is
// the use case's own number, not counted here.
ordered_json RankingJSON(const std::vector<subscription_app::TrafficRankingItem>& ranking) {
  ordered_json items = ordered_json::array();
  for (const auto& i : ranking) {
    // An ordered object keeps the keys in the order they are added, so moving these lines changes
    // the order in the answer.
    ordered_json j = ordered_json::object();
    j["rank"] = i.Rank;
    j["id"] = i.ID;
    j["name"] = i.Name;
    j["upload"] = traffic::AnsweredBytes(i.Upload);
    j["download"] = traffic::AnsweredBytes(i.Download);
    j["total"] = traffic::AnsweredBytes(i.Total);
    items.push_back(std::move(j));
  }
  ordered_json data = ordered_json::object();
  data["items"] = std::move(items);
  return data;
}

// Page number, size and total are taken from the use case's result and not from the query;
// `to_json` builds one row.
template <typename Item, typename ToJSON>
void List(Context& c, const subscription_app::TrafficStatsPage<Item>& page, ToJSON&& to_json) {
  ordered_json items = ordered_json::array();
  for (const auto& item : page.Items) items.push_back(to_json(item));
  ListSuccessResponse(c, std::move(items), page.Total, page.Page, page.PageSize);
}

}  // namespace

// The logger is checked by Required, which is given this class's name; `stats` is used as it comes
// and must be set.
TrafficStatsHandler::TrafficStatsHandler(std::shared_ptr<subscription_app::TrafficStatsUseCases> stats,
                                         shared::logger::LoggerPtr log)
    : stats_(std::move(stats)), log_(shared::logger::Required(std::move(log), "TrafficStatsHandler")) {}

void TrafficStatsHandler::GetOverview(Context& c) const {
  // Bound as a list although the answer has no pages, so page and page_size are checked here too:
  // page=0 gives 400.
  Serve(c, log_, Kind::List, "invalid request query for traffic overview", "failed to get traffic overview",
        [&](const Bound& b) {
          const auto& q = b.query;
          const auto o = stats_->GetOverview(c.Ctx(), q);
          ordered_json data = ordered_json::object();
          data["total_upload"] = traffic::AnsweredBytes(o.TotalUpload);
          data["total_download"] = traffic::AnsweredBytes(o.TotalDownload);
          data["total_traffic"] = traffic::AnsweredBytes(o.TotalTraffic);
          // These four are counts and not bytes, so they are written without AnsweredBytes.
          data["active_subscriptions"] = o.ActiveSubscriptions;
          data["active_users"] = o.ActiveUsers;
          data["total_nodes"] = o.TotalNodes;
          data["total_forward_rules"] = o.TotalForwardRules;
          SuccessResponse(c, data, "Traffic overview retrieved successfully");
        });
}

void TrafficStatsHandler::GetUserStats(Context& c) const {
  Serve(c, log_, Kind::List, "invalid request query for user traffic stats", "failed to get user traffic stats",
        [&](const Bound& b) {
          const auto& q = b.query;
          List(c, stats_->GetUserStats(c.Ctx(), q), [](const subscription_app::UserTrafficStatsItem& i) {
            ordered_json j = ordered_json::object();
            // The client's user_id is filled from the SID field; the same holds for the
            // subscription and node ids in the lists below.
            j["user_id"] = i.UserSID;
            j["user_email"] = i.Email;
            j["user_name"] = i.Name;
            j["upload"] = traffic::AnsweredBytes(i.Upload);
            j["download"] = traffic::AnsweredBytes(i.Download);
            j["total"] = traffic::AnsweredBytes(i.Total);
            j["subscriptions_count"] = i.SubscriptionsCount;
            return j;
          });
        });
}

void TrafficStatsHandler::GetSubscriptionStats(Context& c) const {
  Serve(c, log_, Kind::List, "invalid request query for subscription traffic stats",
        "failed to get subscription traffic stats", [&](const Bound& b) {
          const auto& q = b.query;
          // The page is fetched before List builds any row, so a failure in the use case leaves no
          // partial answer.
          List(c, stats_->GetSubscriptionStats(c.Ctx(), q),
               [](const subscription_app::SubscriptionTrafficStatsItem& i) {
                 ordered_json j = ordered_json::object();
                 j["subscription_id"] = i.SubscriptionSID;
                 j["user_id"] = i.UserSID;
                 j["user_email"] = i.UserEmail;
                 j["plan_name"] = i.PlanName;
                 j["status"] = i.Status;
                 j["upload"] = traffic::AnsweredBytes(i.Upload);
                 j["download"] = traffic::AnsweredBytes(i.Download);
                 j["total"] = traffic::AnsweredBytes(i.Total);
                 return j;
               });
        });
}

void TrafficStatsHandler::GetNodeStats(Context& c) const {
  Serve(c, log_, Kind::List, "invalid request query for node traffic stats", "failed to get node traffic stats",
        [&](const Bound& b) {
          const auto& q = b.query;
          List(c, stats_->GetNodeStats(c.Ctx(), q), [](const subscription_app::NodeTrafficStatsItem& i) {
            ordered_json j = ordered_json::object();
            j["node_id"] = i.NodeSID;
            j["node_name"] = i.Name;
            j["status"] = i.Status;
            j["upload"] = traffic::AnsweredBytes(i.Upload);
            j["download"] = traffic::AnsweredBytes(i.Download);
            j["total"] = traffic::AnsweredBytes(i.Total);
            return j;
          });
        });
}

void TrafficStatsHandler::GetUserRanking(Context& c) const {
  Serve(c, log_, Kind::Ranking, "invalid request query for user traffic ranking", "failed to get user traffic ranking",
        [&](const Bound& b) {
          // The limit is 10 unless the query gives another from 1 to 100; the query's page fields
          // are not bound for this kind.
          SuccessResponse(c, RankingJSON(stats_->GetUserRanking(c.Ctx(), b.query, b.limit)),
                          "User traffic ranking retrieved successfully");
        });
}

void TrafficStatsHandler::GetSubscriptionRanking(Context& c) const {
  Serve(c, log_, Kind::Ranking, "invalid request query for subscription traffic ranking",
        "failed to get subscription traffic ranking", [&](const Bound& b) {
          SuccessResponse(c, RankingJSON(stats_->GetSubscriptionRanking(c.Ctx(), b.query, b.limit)),
                          "Subscription traffic ranking retrieved successfully");
        });
}

void TrafficStatsHandler::GetTrend(Context& c) const {
  Serve(c, log_, Kind::Trend, "invalid request query for traffic trend", "failed to get traffic trend",
        [&](const Bound& b) {
          // Points are written in the order the use case returns them; with none, the answer holds
          // an empty array.
          ordered_json points = ordered_json::array();
          for (const auto& p : stats_->GetTrend(c.Ctx(), b.query, b.granularity)) {
            ordered_json j = ordered_json::object();
            j["period"] = p.Period;
            j["upload"] = traffic::AnsweredBytes(p.Upload);
            j["download"] = traffic::AnsweredBytes(p.Download);
            j["total"] = traffic::AnsweredBytes(p.Total);
            points.push_back(std::move(j));
          }
          ordered_json data = ordered_json::object();
          data["points"] = std::move(points);
          // Repeats the accepted granularity, so the client can read the periods without recalling
          // its own request.
          data["granularity"] = b.granularity;
          SuccessResponse(c, data, "Traffic trend retrieved successfully");
        });
}

}  // namespace tavok::interfaces::http::handlers
