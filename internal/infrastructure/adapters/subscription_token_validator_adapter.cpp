#include "internal/infrastructure/adapters/subscription_token_validator_adapter.hpp"

#include <soci/soci.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/domain/subscription/subscription.hpp"
#include "internal/domain/subscription/valueobjects/plan_features.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::adapters {

namespace {

namespace errors = ::tavok::shared::errors;
using application::node::usecases::LinkTokenPrefix;
using application::node::usecases::SubscriptionValidationResult;

struct Row {
  unsigned long long id = 0;
  std::string link_token;
  unsigned long long user_id = 0;
  unsigned long long plan_id = 0;
  std::string status;
  std::string start_date;
  std::string end_date;
  std::string period_start;
  std::string period_end;
  std::string uuid;
  std::string plan_type;
  soci::indicator plan_ind = soci::i_null;
  std::string limits;
  soci::indicator limits_ind = soci::i_null;
  std::string bases;
  soci::indicator bases_ind = soci::i_null;
};

// The subscription of a token, with its plan's type and limits, and (the
// first form) the bases kept with its current period start.
constexpr const char* kSelectWithBases =
    "SELECT s.id, s.link_token, s.user_id, s.plan_id, s.status, s.start_date, s.end_date, "
    "s.current_period_start, s.current_period_end, s.uuid, p.plan_type, CAST(p.limits AS CHAR), "
    "CAST((SELECT JSON_ARRAYAGG(JSON_ARRAY(b.resource_type, b.hour_upload, b.hour_download, b.hour_total, "
    "b.day_upload, b.day_download, b.day_total)) FROM subscription_usage_bases b WHERE b.subscription_id = s.id "
    "AND b.period_start = s.current_period_start) AS CHAR) FROM subscriptions s "
    "LEFT JOIN plans p ON p.id = s.plan_id AND p.deleted_at IS NULL "
    "WHERE s.link_token = :token AND s.deleted_at IS NULL LIMIT 1";
constexpr const char* kSelect =
    "SELECT s.id, s.link_token, s.user_id, s.plan_id, s.status, s.start_date, s.end_date, "
    "s.current_period_start, s.current_period_end, s.uuid, p.plan_type, CAST(p.limits AS CHAR), NULL "
    "FROM subscriptions s LEFT JOIN plans p ON p.id = s.plan_id AND p.deleted_at IS NULL "
    "WHERE s.link_token = :token AND s.deleted_at IS NULL LIMIT 1";

// The bases read with the row ([type, hour upload, download, total, day
// upload, download, total] each; NULL for none); nothing when the text
// cannot be read, and the period read then reads them itself.
std::optional<std::vector<domain::subscription::PeriodUsageBase>> Bases(const Row& row) {
  std::vector<domain::subscription::PeriodUsageBase> out;
  if (row.bases_ind != soci::i_ok) return out;
  try {
    for (const auto& item : nlohmann::json::parse(row.bases)) {
      domain::subscription::PeriodUsageBase b;
      b.ResourceType = item.at(0).get<std::string>();
      b.Hour = {item.at(1).get<std::uint64_t>(), item.at(2).get<std::uint64_t>(), item.at(3).get<std::uint64_t>()};
      b.Day = {item.at(4).get<std::uint64_t>(), item.at(5).get<std::uint64_t>(), item.at(6).get<std::uint64_t>()};
      out.push_back(std::move(b));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// The plan's traffic limit in bytes; 0 (unlimited) when the plan or its
// limits cannot be read, since it only feeds the clients' usage display.
std::uint64_t TrafficLimit(const Row& row) {
  if (row.limits_ind != soci::i_ok) return 0;
  try {
    const auto value = nlohmann::json::parse(row.limits);
    if (!value.is_object()) return 0;
    domain::subscription::valueobjects::JSONMap map;
    for (const auto& [key, item] : value.items()) map.emplace(key, item);
    return domain::subscription::valueobjects::PlanFeatures(std::move(map)).GetTrafficLimit();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

errors::AppError SubscriptionStatusError(std::string_view status) {
  if (status == "expired") return errors::NewValidationError("subscription is expired");
  if (status == "inactive") return errors::NewValidationError("subscription is inactive");
  if (status == "past_due") return errors::NewValidationError("subscription is past due");
  if (status == "cancelled") return errors::NewValidationError("subscription is cancelled");
  if (status == "suspended") return errors::NewValidationError("subscription is suspended");
  if (status == "pending_payment") return errors::NewValidationError("subscription is pending payment");
  return errors::NewValidationError("subscription is not active");
}

bool HandedTokens::Contains(std::string_view token) const {
  const std::size_t hash = std::hash<std::string_view>{}(token);
  std::lock_guard lock(mu_);
  return hashes_.count(hash) != 0;
}

void HandedTokens::Insert(std::string_view token) {
  const std::size_t hash = std::hash<std::string_view>{}(token);
  std::lock_guard lock(mu_);
  if (!hashes_.insert(hash).second) return;
  order_.push_back(hash);
  if (order_.size() > limit_) {
    hashes_.erase(order_.front());
    order_.pop_front();
  }
}

SubscriptionTokenValidatorAdapter::SubscriptionTokenValidatorAdapter(
    std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> bases,
    std::shared_ptr<shared::logger::RecordLimit> records)
    : db_(std::move(db)), log_(std::move(log)), bases_(std::move(bases)), records_(std::move(records)) {
  if (!db_) throw std::invalid_argument("SubscriptionTokenValidatorAdapter: no database");
  if (!records_) throw std::invalid_argument("SubscriptionTokenValidatorAdapter: no record limit");
}

SubscriptionValidationResult SubscriptionTokenValidatorAdapter::ValidateAndGetSubscription(
    const shared::Context& ctx, std::string_view link_token) {
  Row row;
  bool found = false;
  bool with_bases = false;
  try {
    const std::string token(link_token);
    shared::db::Conn conn = shared::db::SessionFor(ctx, db_, shared::db::Tx::Own);
    soci::indicator uuid_ind = soci::i_null;
    // A token whose bases were handed on before is read without them: its
    // start's bases are kept by their store (the period read finds them
    // there, or reads them once for a start it has not seen), and the
    // subquery costs the database about a third more per fetch.
    with_bases = bases_ && !handed_.Contains(token);
    soci::statement st =
        (conn->prepare << (with_bases ? kSelectWithBases : kSelect), soci::into(row.id), soci::into(row.link_token),
         soci::into(row.user_id), soci::into(row.plan_id), soci::into(row.status), soci::into(row.start_date),
         soci::into(row.end_date), soci::into(row.period_start), soci::into(row.period_end),
         soci::into(row.uuid, uuid_ind), soci::into(row.plan_type, row.plan_ind),
         soci::into(row.limits, row.limits_ind), soci::into(row.bases, row.bases_ind), soci::use(token, "token"));
    found = st.execute(true);
  } catch (...) {
    records_->WriteLast(shared::logger::Level::Error, "failed to query subscription", {}, "error",
                        std::current_exception());
    throw errors::NewInternalError("failed to validate subscription");
  }
  // The column's collation pads: "<token> " would find the row of
  // "<token>". Only the token itself, byte for byte, is its link.
  if (!found || row.link_token != link_token) {
    application::node::usecases::RecordUnknownLinkToken(link_token, *records_);
    throw errors::NewNotFoundError("subscription not found");
  }
  const auto refused = shared::logger::MakeFields("subscription_id", row.id);
  if (row.status != "active" && row.status != "trialing") {
    records_->WriteLast(shared::logger::Level::Warn, "subscription is not active", refused, "status", row.status);
    throw SubscriptionStatusError(row.status);
  }
  // The usable-now rule (domain::subscription::IsUsableAt) a step at a
  // time, so that the client is told which part failed: the status above,
  // then the start, then the end.
  const shared::Instant now = shared::biztime::NowUTC();
  const shared::Instant start = shared::db::FromDBTime(row.start_date);
  if (now < start) {
    records_->WriteLast(shared::logger::Level::Warn, "subscription has not started", refused, "start_date", start);
    throw errors::NewValidationError("subscription has not started");
  }
  const shared::Instant end = shared::db::FromDBTime(row.end_date);
  SubscriptionValidationResult result;
  result.SubscriptionUUID = row.uuid;
  result.SubscriptionID = row.id;
  result.EndDate = end;
  result.Lifetime = end >= domain::subscription::NoExpiryEndDate();
  result.TrafficLimit = TrafficLimit(row);
  result.UserID = row.user_id;
  result.PlanID = row.plan_id;
  result.PlanFound = row.plan_ind == soci::i_ok;
  result.PlanType = result.PlanFound ? row.plan_type : "";
  result.PeriodStart = shared::db::FromDBTime(row.period_start);
  result.PeriodEnd = shared::db::FromDBTime(row.period_end);
  application::node::usecases::RequireUnexpired(result, now, *records_);
  if (with_bases) {
    if (auto bases = Bases(row)) {
      bases_->FoundWithStart(result.SubscriptionID, result.PeriodStart, *bases);
      handed_.Insert(link_token);
    }
  }
  return result;
}

void SubscriptionTokenValidatorAdapter::Validate(const shared::Context& ctx, std::string_view link_token) {
  ValidateAndGetSubscription(ctx, link_token);
}

}  // namespace tavok::infrastructure::adapters
