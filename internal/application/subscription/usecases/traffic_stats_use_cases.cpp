/*
 * Builds the platform-wide traffic views: an overview, paged lists per user, subscription and
 * node, two rankings, and a trend by hour, day or month. A query is validated first; then, for all
 * but the hourly trend, SplitRange cuts its range in two, so that recent traffic comes from the
 * hour buckets in hourly_ and older traffic from the daily rows in stats_, and the parts are added
 * up by id or period. The two sources fail differently: a failed bucket read is logged and the
 * answer goes on without it, while a failed repository read ends the call with an error. Lists are
 * merged and sorted over the whole range before a page or a top is cut, and names are looked up
 * for that cut alone.
 */
#include "internal/application/subscription/usecases/traffic_stats_use_cases.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "internal/application/subscription/services/period_usage.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

namespace {

namespace sub = ::tavok::domain::subscription;
namespace biztime = shared::biztime;
using shared::utils::FormatRFC3339;

// Where the range's two parts lie: the buckets from the start of yesterday
// (or from the range's start when later), the daily rows before it.
struct Split {
  // The two recent instants form a range only while this is true. Otherwise recent_from lies after
  // recent_to, and they must not be passed to a read.
  bool recent = false;
  shared::Instant recent_from{};
  shared::Instant recent_to{};
  // When false, history_to is still filled in but lies before the query's From, so test this flag
  // before using it.
  bool history = false;
  shared::Instant history_to{};
};

// Expects a validated query (From not after To). Example with now = 10 May 15:00: a query from 1
// May to 9 May 12:00 gives daily rows from 1 May to the end of 8 May, and buckets from 9 May 00:00
// to the end of 9 May, because To is widened to the end of its day. The clock is read on each
// call, so one request should reuse a single Split for reads that must agree with each other.
Split SplitRange(const TrafficStatsQuery& q) {
  const shared::Instant now = biztime::NowUTC();
  const shared::Instant split = UsageSplitPoint(now);
  const shared::Instant end = biztime::EndOfDayUTC(q.To);
  Split s;
  // A range that ended before yesterday gets recent_from = split, which is later than recent_to,
  // and so has no recent part. A range that starts in the future has neither part.
  s.recent_from = std::max(q.From, split);
  s.recent_to = std::min(end, now);
  s.recent = s.recent_from <= s.recent_to;
  s.history = q.From < split;
  // One nanosecond short of the split, so the two parts share no instant and nothing is counted
  // twice. When history is true this is never before From, since From is then below the split and
  // not after To.
  s.history_to = std::min(end, split - std::chrono::nanoseconds(1));
  return s;
}

// A default-constructed Instant stands for a missing time, so that exact instant cannot be
// queried. From equal to To is accepted: the range then runs from that moment to the end of its
// day.
void Validate(const TrafficStatsQuery& q) {
  if (q.From == shared::Instant{}) throw shared::errors::NewValidationError("from time is required");
  if (q.To == shared::Instant{}) throw shared::errors::NewValidationError("to time is required");
  if (q.To < q.From) throw shared::errors::NewValidationError("to time must be after from time");
}

// A refused query is the asker's mistake: one warning.
void Check(const TrafficStatsQuery& q, const shared::logger::LoggerPtr& log, const char* refusal_log) {
  shared::errors::Observed([&] { Validate(q); },
                           shared::logger::OnFailure(log, shared::logger::Level::Warn, refusal_log));
}

// Page below 1 is 1; size below 1 is 20, above 100 is 100.
template <typename Item>
TrafficStatsPage<Item> EmptyPage(const TrafficStatsQuery& q) {
  // Window relies on these bounds: with Page at least 1 its subtraction cannot go negative, and
  // with PageSize at least 1 a page inside the list is never empty. Total stays for the caller to
  // set, because it is the size of the whole list and not of the page.
  TrafficStatsPage<Item> p;
  p.Page = q.Page < 1 ? 1 : q.Page;
  p.PageSize = q.PageSize < 1 ? 20 : std::min(q.PageSize, 100);
  return p;
}

// The [first, last) indexes of the page within n entries, cut to n.
template <typename Item>
std::pair<std::size_t, std::size_t> Window(const TrafficStatsPage<Item>& p, std::size_t n) {
  // Multiplied in 64 bits, as a large page number times the size would overflow an int. With 45
  // entries and size 20, page 3 gives [40, 45) and page 4 starts at 60, which is cut to the empty
  // [45, 45).
  const std::uint64_t first = static_cast<std::uint64_t>(p.Page - 1) * static_cast<std::uint64_t>(p.PageSize);
  const std::size_t lo = first >= n ? n : static_cast<std::size_t>(first);
  const std::size_t hi = std::min<std::uint64_t>(n, first + static_cast<std::uint64_t>(p.PageSize));
  return {lo, std::max(lo, hi)};
}

// Largest first, ties by id.
template <typename T, typename Id>
void SortByTotal(std::vector<T>& v, Id id) {
  // std::sort does not keep the order of equal elements. The tie on id makes the order repeatable,
  // so entries with equal totals do not move between pages from one request to the next. This
  // needs ids that are unique in the list, hence folding comes before sorting.
  std::sort(v.begin(), v.end(),
            [&](const T& a, const T& b) { return a.Total != b.Total ? a.Total > b.Total : id(a) < id(b); });
}

// Runs fn and returns its result. On failure, `what` goes to the log and `message` to the caller.
// Observed sits inside WrapErrors, so the log sees the error as fn threw it, before it is wrapped
// in the internal error.
template <typename Fn>
auto Or500(const shared::logger::LoggerPtr& log, const char* what, const char* message, Fn&& fn) {
  return shared::errors::WrapErrors(shared::errors::NewInternalError(message), [&] {
    return shared::errors::Observed(std::forward<Fn>(fn), shared::logger::OnFailure(log, what));
  });
}

}  // namespace

TrafficStatsUseCases::TrafficStatsUseCases(std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats,
                                           std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                                           std::shared_ptr<sub::SubscriptionRepository> subscriptions,
                                           std::shared_ptr<sub::PlanRepository> plans,
                                           std::shared_ptr<::tavok::domain::user::Repository> users,
                                           std::shared_ptr<::tavok::domain::node::NodeRepository> nodes,
                                           std::shared_ptr<::tavok::domain::forward::Repository> rules,
                                           shared::logger::LoggerPtr log,
                                           std::shared_ptr<shared::logger::RecordLimit> records)
    : stats_(std::move(stats)),
      hourly_(std::move(hourly)),
      subscriptions_(std::move(subscriptions)),
      plans_(std::move(plans)),
      users_(std::move(users)),
      nodes_(std::move(nodes)),
      rules_(std::move(rules)),
      log_(std::move(log)),
      records_(std::move(records)) {
  // records_ is used only in the catch blocks of bucket reads, so a null one would go unnoticed
  // until the cache first failed. Refusing it here brings that forward to start-up. The member is
  // tested because the parameter has already been moved from.
  if (!records_) throw std::invalid_argument("TrafficStatsUseCases: no record limit");
}

// Adds the recent and the older totals, then takes four counts that do not depend on the query's
// range or type. Losing the buckets only lowers the totals; any failed repository call, counts
// included, fails the whole overview.
TrafficOverview TrafficStatsUseCases::GetOverview(const shared::Context& ctx, const TrafficStatsQuery& q) const {
  log_->Info("fetching traffic overview", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "resource_type",
             q.ResourceType.value_or(""));
  Check(q, log_, "invalid traffic overview query");
  const Split s = SplitRange(q);
  TrafficOverview out;
  if (s.recent) {
    try {
      // The totals are assigned after the read has returned, so a throw leaves them at zero and
      // the daily rows below are added to a clean start.
      const auto sum = hourly_->GetPlatformTotalTraffic(ctx, q.ResourceType.value_or(""), s.recent_from, s.recent_to);
      out.TotalUpload = sum.Upload;
      out.TotalDownload = sum.Download;
      out.TotalTraffic = sum.Total;
    } catch (...) {
      records_->WriteLast(shared::logger::Level::Warn, "failed to get traffic from Redis, continuing with MySQL only",
                          {}, "error", std::current_exception());
    }
  }
  if (s.history) {
    const auto sum = Or500(log_, "failed to fetch platform total usage", "failed to fetch platform usage", [&] {
      return stats_->GetPlatformTotalUsageByResourceType(ctx, q.ResourceType, q.From, s.history_to);
    });
    // Saturating, so a sum that passes the 64-bit limit stays at the maximum instead of wrapping
    // round to a small number.
    out.TotalUpload = ::tavok::shared::utils::SaturatingAddUnsigned(out.TotalUpload, sum.Upload);
    out.TotalDownload = ::tavok::shared::utils::SaturatingAddUnsigned(out.TotalDownload, sum.Download);
    out.TotalTraffic = ::tavok::shared::utils::SaturatingAddUnsigned(out.TotalTraffic, sum.Total);
  }
  out.ActiveSubscriptions = Or500(log_, "failed to count active subscriptions", "failed to count active subscriptions",
                                  [&] { return subscriptions_->CountByStatus(ctx, "active"); });
  out.ActiveUsers = Or500(log_, "failed to count total users", "failed to count users", [&] {
    ::tavok::domain::user::ListFilter f;
    // Only Total is read from the answer, so the smallest page is asked for to avoid loading users
    // that would be thrown away. The node and rule counts below do the same.
    f.Page = 1;
    f.PageSize = 1;
    return users_->List(ctx, f).Total;
  });
  out.TotalNodes = Or500(log_, "failed to count total nodes", "failed to count nodes", [&] {
    ::tavok::domain::node::NodeFilter f;
    f.BaseFilter.Page = 1;
    f.BaseFilter.PageSize = 1;
    return nodes_->List(ctx, f).Total;
  });
  out.TotalForwardRules = Or500(log_, "failed to count forward rules", "failed to count forward rules", [&] {
    ::tavok::domain::forward::ListFilter f;
    f.Page = 1;
    f.PageSize = 1;
    return rules_->List(ctx, f).Total;
  });
  log_->Info("traffic overview fetched successfully", "total_traffic", out.TotalTraffic, "active_subscriptions",
             out.ActiveSubscriptions);
  return out;
}

// One entry per subscription with traffic in the range, largest total first. The whole list is
// returned, and callers cut their page or top from it. The two texts let each caller name the
// failed daily-row read in its own words; a failed bucket read just leaves those hours out.
std::vector<sub::SubscriptionUsageSummary> TrafficStatsUseCases::PerSubscription(const shared::Context& ctx,
                                                                                 const TrafficStatsQuery& q,
                                                                                 const char* failure_log,
                                                                                 const char* failure) const {
  const Split s = SplitRange(q);
  // Tens of thousands of groups on every read: flat lists, sorted and
  // folded, rather than a node per subscription.
  std::vector<traffic::SubscriptionTrafficSummary> recent;
  if (s.recent) recent = RecentPerSubscription(ctx, q, s.recent_from, s.recent_to);
  std::vector<sub::SubscriptionUsageSummary> out;
  if (s.history) {
    out = Or500(log_, failure_log, failure,
                [&] { return stats_->GetUsageGroupedBySubscription(ctx, q.ResourceType, q.From, s.history_to); });
  }
  out.reserve(out.size() + recent.size());
  // A subscription with traffic on both sides of the split now has two entries, for example 7 with
  // 300 from daily rows and 7 with 100 from buckets. SumByID turns them into one entry of 400, and
  // sorting has to wait for that, as totals change in the fold.
  for (const auto& t : recent) out.push_back({t.SubscriptionID, t.Upload, t.Download, t.Total});
  const auto id = [](const sub::SubscriptionUsageSummary& m) { return m.SubscriptionID; };
  traffic::SumByID(out, id);
  SortByTotal(out, id);
  return out;
}

// Swallows every failure and returns an empty list, so callers cannot tell a failed read from a
// range without traffic. PerSubscription and PerUser both count on this to carry on with daily
// rows alone.
std::vector<traffic::SubscriptionTrafficSummary> TrafficStatsUseCases::RecentPerSubscription(const shared::Context& ctx,
                                                                                             const TrafficStatsQuery& q,
                                                                                             shared::Instant from,
                                                                                             shared::Instant to) const {
  try {
    auto recent = hourly_->GetTrafficGroupedBySubscription(ctx, q.ResourceType.value_or(""), from, to);
    log_->Debug("got subscription traffic from Redis", "subscriptions_count", recent.size());
    return recent;
  } catch (...) {
    records_->WriteLast(shared::logger::Level::Warn, "failed to get traffic from Redis", {}, "error",
                        std::current_exception());
    return {};
  }
}

// Like PerSubscription, but summed per user. Buckets know only subscriptions, so their traffic is
// first assigned to owners, whereas the daily rows arrive already grouped by user. It also returns
// what GetUserStats needs to count subscriptions: the owned pairs from the buckets and the end of
// the history part.
TrafficStatsUseCases::PerUserTraffic TrafficStatsUseCases::PerUser(const shared::Context& ctx,
                                                                   const TrafficStatsQuery& q, const char* failure_log,
                                                                   const char* failure) const {
  const Split s = SplitRange(q);
  PerUserTraffic out;
  std::vector<sub::UserUsageSummary> all;  // per subscription and per user, folded below
  if (s.recent) {
    const std::vector<traffic::SubscriptionTrafficSummary> recent =
        RecentPerSubscription(ctx, q, s.recent_from, s.recent_to);
    // With no recent traffic, or after a failed bucket read, there are no ids to look up and the
    // owner query is skipped.
    if (!recent.empty()) {
      std::vector<std::uint64_t> ids;
      ids.reserve(recent.size());
      for (const auto& t : recent) ids.push_back(t.SubscriptionID);
      // Deleted subscriptions have no owner here: their traffic counts for
      // no one.
      const auto owners = Or500(log_, "failed to fetch subscriptions", "failed to fetch subscription information",
                                [&] { return stats_->GetSubscriptionOwners(ctx, ids); });
      // Both in subscription order: walked side by side.
      auto owner = owners.begin();
      all.reserve(owners.size());
      out.RecentOwned.reserve(owners.size());
      // A merge walk that needs both lists in ascending subscription id. With traffic for 3, 5 and
      // 8 and owners for 3 and 8, the owner iterator stops at 8 while 5 is looked at, so 5 is
      // skipped and 8 still matches. Unsorted input would silently drop traffic.
      for (const auto& t : recent) {
        while (owner != owners.end() && owner->first < t.SubscriptionID) ++owner;
        // Later entries have higher ids still, so none of them can have an owner either.
        if (owner == owners.end()) break;
        if (owner->first != t.SubscriptionID) continue;
        all.push_back({owner->second, t.Upload, t.Download, t.Total});
        // Stored as user first, then subscription: the reverse of the owner pairs it is built
        // from.
        out.RecentOwned.emplace_back(owner->second, t.SubscriptionID);
      }
    }
  }
  if (s.history) {
    out.History = true;
    // Handed on so that GetUserStats reads the same range. Splitting again there would read the
    // clock again, and a day change in between would move the boundary.
    out.HistoryTo = s.history_to;
    const auto groups = Or500(log_, failure_log, failure,
                              [&] { return stats_->GetUsageGroupedByUser(ctx, q.ResourceType, q.From, s.history_to); });
    all.insert(all.end(), groups.begin(), groups.end());
  }
  const auto id = [](const sub::UserUsageSummary& m) { return m.UserID; };
  out.Users = std::move(all);
  traffic::SumByID(out.Users, id);
  SortByTotal(out.Users, id);
  return out;
}

// Sums traffic for all users, cuts the page, and only then loads users and subscription counts for
// the ids on it. Total counts every user with traffic. A user that cannot be loaded is left out of
// Items but stays in Total, so a page can hold fewer items than its size.
TrafficStatsPage<UserTrafficStatsItem> TrafficStatsUseCases::GetUserStats(const shared::Context& ctx,
                                                                          const TrafficStatsQuery& q) const {
  log_->Info("fetching user traffic stats", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "resource_type",
             q.ResourceType.value_or(""), "page", q.Page, "page_size", q.PageSize);
  Check(q, log_, "invalid user traffic stats query");
  auto page = EmptyPage<UserTrafficStatsItem>(q);
  const auto traffic = PerUser(ctx, q, "failed to fetch subscription usage", "failed to fetch subscription usage");
  const auto& sorted = traffic.Users;
  page.Total = static_cast<std::int64_t>(sorted.size());
  const auto [lo, hi] = Window(page, sorted.size());
  // Returns before the look-ups when nothing was used or the page lies past the end. Total is
  // already set, so the caller still learns how many entries exist.
  if (lo == hi) return page;
  std::vector<std::uint64_t> user_ids;
  for (std::size_t i = lo; i < hi; ++i) user_ids.push_back(sorted[i].UserID);
  const auto users = Or500(log_, "failed to fetch users", "failed to fetch user information",
                           [&] { return users_->GetByIDs(ctx, user_ids); });
  // The page's users' subscriptions with traffic: with daily rows in the
  // range, or bucket traffic.
  std::map<std::uint64_t, std::set<std::uint64_t>> subscriptions;
  // Creates an empty set for each user on the page. The loop below uses the keys as a filter, so
  // pairs of users on other pages are ignored.
  for (std::uint64_t id : user_ids) subscriptions[id];
  for (const auto& [user, id] : traffic.RecentOwned) {
    if (auto it = subscriptions.find(user); it != subscriptions.end()) it->second.insert(id);
  }
  if (traffic.History) {
    const auto used = Or500(log_, "failed to fetch subscription usage", "failed to fetch subscription usage", [&] {
      return stats_->GetSubscriptionsWithUsageByUser(ctx, user_ids, q.ResourceType, q.From, traffic.HistoryTo);
    });
    // Sets, because a subscription used both before and after the split appears in both sources
    // and must count once.
    for (const auto& [user, ids] : used) subscriptions[user].insert(ids.begin(), ids.end());
  }
  std::map<std::uint64_t, ::tavok::domain::user::UserPtr> by_id;
  for (const auto& u : users) by_id[u->ID()] = u;
  for (std::size_t i = lo; i < hi; ++i) {
    const auto it = by_id.find(sorted[i].UserID);
    if (it == by_id.end()) continue;
    UserTrafficStatsItem item;
    item.UserSID = it->second->SID();
    item.Email = it->second->Email().String();
    item.Name = it->second->Name().String();
    item.Upload = sorted[i].Upload;
    item.Download = sorted[i].Download;
    item.Total = sorted[i].Total;
    const auto used = subscriptions.find(sorted[i].UserID);
    item.SubscriptionsCount = used == subscriptions.end() ? 0 : static_cast<int>(used->second.size());
    page.Items.push_back(std::move(item));
  }
  log_->Info("user traffic stats fetched successfully", "count", page.Items.size(), "total", page.Total);
  return page;
}

// Works like GetUserStats, with a chain of look-ups for the page: subscriptions first, then the
// owners and plans they point to. A subscription that is not found loses its row, while a missing
// owner or plan only leaves those fields empty.
TrafficStatsPage<SubscriptionTrafficStatsItem> TrafficStatsUseCases::GetSubscriptionStats(
    const shared::Context& ctx, const TrafficStatsQuery& q) const {
  log_->Info("fetching subscription traffic stats", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To),
             "resource_type", q.ResourceType.value_or(""), "page", q.Page, "page_size", q.PageSize);
  Check(q, log_, "invalid subscription traffic stats query");
  auto page = EmptyPage<SubscriptionTrafficStatsItem>(q);
  const auto per_sub =
      PerSubscription(ctx, q, "failed to fetch subscription usage", "failed to fetch subscription usage");
  page.Total = static_cast<std::int64_t>(per_sub.size());
  const auto [lo, hi] = Window(page, per_sub.size());
  if (lo == hi) return page;

  std::vector<std::uint64_t> ids;
  for (std::size_t i = lo; i < hi; ++i) ids.push_back(per_sub[i].SubscriptionID);
  const auto subs = Or500(log_, "failed to fetch subscriptions", "failed to fetch subscription information",
                          [&] { return subscriptions_->GetByIDs(ctx, ids); });
  std::vector<std::uint64_t> owner_ids;
  std::vector<std::uint64_t> plan_ids;
  for (const auto& [id, s] : subs) {
    // An id can map to a null pointer; it is passed over here and again when the items are built.
    if (!s) continue;
    // Ids repeat when subscriptions on the page share an owner or a plan. The maps below are keyed
    // by id, so they hold one entry for each either way.
    owner_ids.push_back(s->UserID());
    plan_ids.push_back(s->PlanID());
  }
  std::map<std::uint64_t, ::tavok::domain::user::UserPtr> owners;
  for (const auto& u : Or500(log_, "failed to fetch users", "failed to fetch user information",
                             [&] { return users_->GetByIDs(ctx, owner_ids); })) {
    owners[u->ID()] = u;
  }
  std::map<std::uint64_t, sub::PlanPtr> plans;
  for (const auto& p : Or500(log_, "failed to fetch plans", "failed to fetch plan information",
                             [&] { return plans_->GetByIDs(ctx, plan_ids); })) {
    plans[p->ID()] = p;
  }
  for (std::size_t i = lo; i < hi; ++i) {
    const auto it = subs.find(per_sub[i].SubscriptionID);
    if (it == subs.end() || !it->second) continue;
    const auto& s = *it->second;
    SubscriptionTrafficStatsItem item;
    item.SubscriptionSID = s.SID();
    if (auto o = owners.find(s.UserID()); o != owners.end()) {
      item.UserSID = o->second->SID();
      item.UserEmail = o->second->Email().String();
    }
    if (auto p = plans.find(s.PlanID()); p != plans.end()) item.PlanName = p->second->Name();
    item.Status = s.Status().String();
    item.Upload = per_sub[i].Upload;
    item.Download = per_sub[i].Download;
    item.Total = per_sub[i].Total;
    page.Items.push_back(std::move(item));
  }
  log_->Info("subscription traffic stats fetched successfully", "count", page.Items.size(), "total", page.Total);
  return page;
}

// Covers node traffic alone: the resource type is fixed here and the query's own ResourceType is
// not read. Recent and older sums are merged in a map by node id, then sorted and cut like the
// other lists.
TrafficStatsPage<NodeTrafficStatsItem> TrafficStatsUseCases::GetNodeStats(const shared::Context& ctx,
                                                                          const TrafficStatsQuery& q) const {
  log_->Info("fetching node traffic stats", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "page", q.Page,
             "page_size", q.PageSize);
  Check(q, log_, "invalid node traffic stats query");
  auto page = EmptyPage<NodeTrafficStatsItem>(q);
  const Split s = SplitRange(q);
  const std::string node_type(traffic::kResourceTypeNode);
  std::map<std::uint64_t, sub::ResourceUsageSummary> merged;
  if (s.recent) {
    try {
      // The read finishes before the first entry is stored, so when it throws, merged is still
      // empty and the daily rows become the whole answer.
      for (const auto& [id, t] : hourly_->GetTrafficGroupedByResourceID(ctx, node_type, s.recent_from, s.recent_to)) {
        merged[id] = {node_type, id, t.Upload, t.Download, t.Total};
      }
      log_->Debug("got node traffic from Redis", "nodes_count", merged.size());
    } catch (...) {
      log_->Warn("failed to get node traffic from Redis", "error", std::current_exception());
    }
  }
  if (s.history) {
    const auto groups = Or500(log_, "failed to fetch node usage", "failed to fetch node usage", [&] {
      return stats_->GetUsageGroupedByResourceID(ctx, node_type, q.From, s.history_to);
    });
    for (const auto& g : groups) {
      // A node without bucket traffic gets a fresh zeroed entry, one with bucket traffic keeps its
      // sums. Type and id are written in both cases, as the fresh entry lacks them.
      auto& m = merged[g.ResourceID];
      m.ResourceType = node_type;
      m.ResourceID = g.ResourceID;
      traffic::AddTraffic(m, g);
    }
  }
  std::vector<sub::ResourceUsageSummary> sorted;
  for (auto& [id, m] : merged) sorted.push_back(m);
  SortByTotal(sorted, [](const sub::ResourceUsageSummary& m) { return m.ResourceID; });
  page.Total = static_cast<std::int64_t>(sorted.size());
  const auto [lo, hi] = Window(page, sorted.size());
  if (lo == hi) return page;

  std::vector<std::uint64_t> ids;
  for (std::size_t i = lo; i < hi; ++i) ids.push_back(sorted[i].ResourceID);
  std::map<std::uint64_t, ::tavok::domain::node::NodePtr> nodes;
  for (const auto& n : Or500(log_, "failed to fetch nodes", "failed to fetch node information",
                             [&] { return nodes_->GetByIDs(ctx, ids); })) {
    nodes[n->ID()] = n;
  }
  for (std::size_t i = lo; i < hi; ++i) {
    const auto it = nodes.find(sorted[i].ResourceID);
    // The traffic outlives the node it belongs to. The row is dropped with a warning but remains
    // part of page.Total.
    if (it == nodes.end()) {
      log_->Warn("node not found for usage record", "node_id", sorted[i].ResourceID);
      continue;
    }
    page.Items.push_back({it->second->SID(), it->second->Name(), it->second->Status().String(), sorted[i].Upload,
                          sorted[i].Download, sorted[i].Total});
  }
  log_->Info("node traffic stats fetched successfully", "count", page.Items.size(), "total", page.Total);
  return page;
}

namespace {

// Validates the query and settles how many entries a ranking returns: 0 means 10, 1 to 100 are
// kept, 250 becomes 100, and a negative limit is refused. The result is at least 1, which the
// callers' casts to size_t depend on.
int RankingLimit(const TrafficStatsQuery& q, int limit, const shared::logger::LoggerPtr& log) {
  shared::errors::Observed(
      [&] {
        Validate(q);
        if (limit < 0) throw shared::errors::NewValidationError("limit must be non-negative");
      },
      shared::logger::OnFailure(log, shared::logger::Level::Warn, "invalid traffic ranking query"));
  return limit == 0 ? 10 : std::min(limit, 100);
}

}  // namespace

// Ranks are positions in the full order by total. The list is cut to the limit before users are
// loaded, so a user that is not found leaves a gap (ranks 1 and 3, say) and shortens the result;
// the next in line does not move up.
std::vector<TrafficRankingItem> TrafficStatsUseCases::GetUserRanking(const shared::Context& ctx,
                                                                     const TrafficStatsQuery& q, int limit) const {
  log_->Info("fetching user traffic ranking", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "resource_type",
             q.ResourceType.value_or(""), "limit", limit);
  limit = RankingLimit(q, limit, log_);
  auto sorted = PerUser(ctx, q, "failed to fetch top subscriptions", "failed to fetch traffic ranking").Users;
  std::vector<TrafficRankingItem> items;
  if (sorted.empty()) return items;
  if (sorted.size() > static_cast<std::size_t>(limit)) sorted.resize(static_cast<std::size_t>(limit));
  std::vector<std::uint64_t> user_ids;
  for (const auto& u : sorted) user_ids.push_back(u.UserID);
  std::map<std::uint64_t, ::tavok::domain::user::UserPtr> users;
  for (const auto& u : Or500(log_, "failed to fetch users", "failed to fetch user information",
                             [&] { return users_->GetByIDs(ctx, user_ids); })) {
    users[u->ID()] = u;
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto it = users.find(sorted[i].UserID);
    if (it == users.end()) continue;
    items.push_back({static_cast<int>(i + 1), it->second->SID(), it->second->Email().String(), sorted[i].Upload,
                     sorted[i].Download, sorted[i].Total});
  }
  log_->Info("user traffic ranking fetched successfully", "count", items.size());
  return items;
}

// The same scheme as GetUserRanking, including the gaps in rank for subscriptions that are not
// found.
std::vector<TrafficRankingItem> TrafficStatsUseCases::GetSubscriptionRanking(const shared::Context& ctx,
                                                                             const TrafficStatsQuery& q,
                                                                             int limit) const {
  log_->Info("fetching subscription traffic ranking", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To),
             "resource_type", q.ResourceType.value_or(""), "limit", limit);
  limit = RankingLimit(q, limit, log_);
  auto per_sub = PerSubscription(ctx, q, "failed to fetch top subscriptions", "failed to fetch traffic ranking");
  std::vector<TrafficRankingItem> items;
  if (per_sub.empty()) return items;
  if (per_sub.size() > static_cast<std::size_t>(limit)) per_sub.resize(static_cast<std::size_t>(limit));
  std::vector<std::uint64_t> ids;
  for (const auto& e : per_sub) ids.push_back(e.SubscriptionID);
  const auto subs = Or500(log_, "failed to fetch subscriptions", "failed to fetch subscription information",
                          [&] { return subscriptions_->GetByIDs(ctx, ids); });
  for (std::size_t i = 0; i < per_sub.size(); ++i) {
    const auto it = subs.find(per_sub[i].SubscriptionID);
    if (it == subs.end() || !it->second) continue;
    // The SID is passed twice: the second one fills the place that holds the email in the user
    // ranking.
    items.push_back({static_cast<int>(i + 1), it->second->SID(), it->second->SID(), per_sub[i].Upload,
                     per_sub[i].Download, per_sub[i].Total});
  }
  log_->Info("subscription traffic ranking fetched successfully", "count", items.size());
  return items;
}

// One point for each hour with traffic, in ascending order, from one cache read per hour. The
// first hour is read whole even when `from` falls inside it: 10:40 starts at 10:00. Hours without
// traffic and hours that cannot be read are both absent, and callers see no difference.
std::vector<std::pair<shared::Instant, sub::UsageTrendPoint>> TrafficStatsUseCases::Hours(
    const shared::Context& ctx, const std::optional<std::string>& type, shared::Instant from,
    shared::Instant to) const {
  std::vector<std::pair<shared::Instant, sub::UsageTrendPoint>> out;
  std::string last_hour;
  for (shared::Instant t = biztime::TruncateToHourInBiz(from); t <= to; t += std::chrono::hours(1)) {
    const std::string hour = biztime::FormatInBizTimezone(t, "%Y-%m-%d %H:00");
    if (hour == last_hour) continue;  // an hour a fall-back change repeats
    // Set before the read, so the repeated hour is skipped even when reading the first one failed.
    last_hour = hour;
    std::vector<traffic::HourlyTrafficData> buckets;
    if (auto failure = shared::errors::Capture([&] { buckets = hourly_->GetAllHourlyTraffic(ctx, t); })) {
      log_->Warn("failed to get hourly traffic data", "hour", FormatRFC3339(t), "error", failure);
      continue;
    }
    sub::UsageTrendPoint p;
    p.Period = t;
    for (const auto& b : buckets) {
      // The read takes no resource type and returns all of them, so the filter is applied here.
      if (type && b.ResourceType != *type) continue;
      // The counters are signed. Without this test a negative value would turn into a huge number
      // in the cast: -1 would become 18446744073709551615.
      if (b.Upload > 0)
        p.Upload = ::tavok::shared::utils::SaturatingAddUnsigned(p.Upload, static_cast<std::uint64_t>(b.Upload));
      if (b.Download > 0) {
        p.Download = ::tavok::shared::utils::SaturatingAddUnsigned(p.Download, static_cast<std::uint64_t>(b.Download));
      }
    }
    p.Total = ::tavok::shared::utils::SaturatingAddUnsigned(p.Upload, p.Download);
    if (p.Total > 0) out.emplace_back(t, p);
  }
  return out;
}

// The hour view reads single buckets. The day and month views share one path: a list of days in
// time order, daily rows first and bucket days after them, is folded into points by their printed
// period. Periods without traffic from the buckets produce no point, so the result can have gaps.
std::vector<TrafficTrendPoint> TrafficStatsUseCases::GetTrend(const shared::Context& ctx, const TrafficStatsQuery& q,
                                                              const std::string& granularity) const {
  log_->Info("fetching traffic trend", "from", FormatRFC3339(q.From), "to", FormatRFC3339(q.To), "resource_type",
             q.ResourceType.value_or(""), "granularity", granularity);
  // Written out instead of calling Check, so that a bad granularity is logged with the same single
  // warning as a bad range.
  shared::errors::Observed(
      [&] {
        Validate(q);
        if (granularity.empty()) throw shared::errors::NewValidationError("granularity is required");
        if (granularity != "hour" && granularity != "day" && granularity != "month") {
          throw shared::errors::NewValidationError("granularity must be one of: hour, day, month");
        }
      },
      shared::logger::OnFailure(log_, shared::logger::Level::Warn, "invalid traffic trend query"));
  const shared::Instant now = biztime::NowUTC();
  const shared::Instant end = biztime::EndOfDayUTC(q.To);
  std::vector<TrafficTrendPoint> points;
  if (granularity == "hour") {
    // Hours exist only as buckets: the last 48 hours.
    const shared::Instant from = std::max(q.From, now - std::chrono::hours(48));
    for (const auto& [t, p] : Hours(ctx, q.ResourceType, from, std::min(end, now))) {
      points.push_back({biztime::FormatInBizTimezone(t, "%Y-%m-%d %H:00"), p.Upload, p.Download, p.Total});
    }
  } else {
    // Days before the split are their daily rows, later days their hours.
    const Split s = SplitRange(q);
    std::vector<sub::UsageTrendPoint> days;
    if (s.history) {
      days = Or500(log_, "failed to fetch traffic trend", "failed to fetch traffic trend",
                   [&] { return stats_->GetDailyUsageTrend(ctx, q.ResourceType, q.From, s.history_to); });
    }
    // Each day from its buckets' sum: whole days are read from the day
    // sums the buckets keep.
    for (shared::Instant day = biztime::StartOfDayUTC(s.recent_from); s.recent && day <= s.recent_to;
         day = biztime::EndOfDayUTC(day) + std::chrono::nanoseconds(1)) {
      traffic::TrafficSummary t;
      if (auto failure = shared::errors::Capture([&] {
            // The first and last day are clipped to the recent range. With now = 10 May 15:00 and
            // From = 9 May 06:00 the two reads are 9 May from 06:00 to its end, and 10 May from
            // 00:00 to 15:00.
            t = hourly_->GetPlatformTotalTraffic(ctx, q.ResourceType.value_or(""), std::max(day, s.recent_from),
                                                 std::min(biztime::EndOfDayUTC(day), s.recent_to));
          })) {
        log_->Warn("failed to get daily traffic from Redis", "day", FormatRFC3339(day), "error", failure);
        // Only this day is lost; the others are still read.
        continue;
      }
      if (t.Total > 0) days.push_back({day, t.Upload, t.Download, t.Total});
    }
    const char* layout = granularity == "day" ? "%Y-%m-%d" : "%Y-%m";
    for (const auto& d : days) {
      const std::string period = biztime::FormatInBizTimezone(d.Period, layout);
      // Compares with the last point alone, so days must come in ascending order or a period would
      // appear twice. By month, 30 April, 1 May and 2 May become two points, the second holding
      // the sum of both May days; the current month therefore shows what it has so far.
      if (points.empty() || points.back().Period != period) points.push_back({period, 0, 0, 0});
      traffic::AddTraffic(points.back(), d);
    }
  }
  log_->Info("traffic trend fetched successfully", "count", points.size(), "granularity", granularity);
  return points;
}

}  // namespace tavok::application::subscription
