/*
 * Answers a request for one subscription's traffic over a span of time. It takes the subscription
 * that the ownership check put on the request, then reads the two required times, then the paging
 * values, and passes them to the use case in one query. Missing or unreadable times end the
 * request with a 400, while bad paging values quietly become defaults.
 */
#include "internal/interfaces/http/handlers/subscription_traffic_stats_handler.hpp"

#include <charconv>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_usage_stats_use_case.hpp"
#include "internal/interfaces/http/middleware/subscription_owner.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

// A whole number within [low, high], else the fallback.
int IntParam(const Context& c, std::string_view key, int fallback, int low, int high) {
  const auto text = c.Query(key);
  if (!text || text->empty()) return fallback;
  int v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared too: "50x" is
  // not read as 50. Out-of-range values are not clamped: a page_size of 1001 gives 100, not 1000.
  if (ec != std::errc() || end != text->data() + text->size() || v < low || v > high) return fallback;
  return v;
}

}  // namespace

SubscriptionTrafficStatsHandler::SubscriptionTrafficStatsHandler(
    std::shared_ptr<application::subscription::GetSubscriptionUsageStatsUseCase> stats, shared::logger::LoggerPtr log)
    : stats_(std::move(stats)), log_(shared::logger::Required(std::move(log), "SubscriptionTrafficStatsHandler")) {}

void SubscriptionTrafficStatsHandler::GetTrafficStats(Context& c) const {
  const auto s = middleware::GetSubscription(c);
  if (!s) {
    // Thrown inside Respond so that it is answered the way a failure of the use case is.
    Respond(c, [] { throw shared::errors::Error("subscription ownership check did not run"); });
    return;
  }
  // Absent and empty parameters become the same empty text, so one test covers both.
  const std::string from_text = c.Query("from").value_or("");
  const std::string to_text = c.Query("to").value_or("");
  if (from_text.empty() || to_text.empty()) {
    ErrorResponse(c, 400, "from and to query parameters are required");
    return;
  }
  application::subscription::GetSubscriptionUsageStatsQuery q;
  // Capture returns what the parser threw, so a non-null result means the text was not a valid
  // time.
  if (shared::errors::Capture([&] { q.From = shared::utils::ParseRFC3339(from_text); })) {
    ErrorResponse(c, 400, "invalid from time format, use RFC3339");
    return;
  }
  if (shared::errors::Capture([&] { q.To = shared::utils::ParseRFC3339(to_text); })) {
    ErrorResponse(c, 400, "invalid to time format, use RFC3339");
    return;
  }
  q.SubscriptionID = s->ID();
  // Passed on as sent, or empty when absent; this handler does not check the word.
  q.Granularity = c.Query("granularity").value_or("");
  q.Page = IntParam(c, "page", 1, 1, 1 << 30);
  q.PageSize = IntParam(c, "page_size", 100, 1, 1000);
  Respond(c, [&] {
    nlohmann::ordered_json data;
    application::subscription::to_json(
        data,
        shared::errors::Observed([&] { return stats_->Execute(c.Ctx(), q); },
                                 shared::errors::UnlessRefused(shared::logger::OnFailure(
                                     log_, "failed to get subscription traffic stats", "subscription_id", s->SID()))));
    SuccessResponse(c, data);
  });
}

}  // namespace tavok::interfaces::http::handlers
