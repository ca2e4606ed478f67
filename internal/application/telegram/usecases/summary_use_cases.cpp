/*
 * Builds the daily and weekly summaries for administrators and sends them over Telegram.
 * SendSummary first makes sure that the bot runs and that some binding is due, then Gather
 * collects the figures, a builder turns them into one text, and SendToRecipients sends that text
 * to each binding that may still have it. Both summaries share the same counting, traffic and
 * sending helpers and differ in their periods, texts and records. Failed census, fleet or daily
 * usage reads show up as zeros instead of stopping the summary. The processor at the end only
 * forwards to the three jobs.
 */
#include "internal/application/telegram/usecases/summary_use_cases.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/services/hourly_traffic_window.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/domain/telegram/telegram_binding.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::telegram {

namespace {

namespace dt = domain::telegram;
namespace errors = shared::errors;
using shared::Instant;

constexpr auto kOnlineWindow = std::chrono::minutes(5);
// How far back from now the hour buckets are read when there are no daily figures; a period that
// ended before that yields 0.
constexpr auto kHourlyReach = std::chrono::hours(25);
// One tick of Instant. Taken from a period's exclusive end, it gives the last instant still inside
// the period.
constexpr auto kNanosecond = Instant::duration(1);

// Neighbouring periods share a bound, and since the end is excluded, no instant falls into both.
struct Period {
  Instant start;
  Instant end;  // exclusive
};

// The business day before the one that holds `now`.
Period Yesterday(Instant now) {
  const Instant today = dt::DayCut(now);
  // Twelve hours before today's start lies well inside the previous day, even if a clock change
  // makes that day 23 or 25 hours long. From the 10th at 00:00 it reaches noon on the 9th, which
  // is then cut to the 9th at 00:00.
  return {shared::biztime::StartOfDayUTC(today - std::chrono::hours(12)), today};
}

bool In(Instant t, const Period& p) { return t >= p.start && t < p.end; }

std::string Date(Instant t) { return shared::biztime::FormatInBizTimezone(t, "%Y-%m-%d"); }

// `active` belongs to no period: it counts the users active when the census was read. `created`
// has one entry for each period, in the order the periods were passed.
struct UserCounts {
  std::int64_t active = 0;
  std::vector<std::int64_t> created;  // per period
};

// Reads the census once and tests every user against each period, so a comparison of two weeks
// rests on the same user list.
UserCounts CountUsers(const shared::Context& ctx, AccountCensus& census, const std::vector<Period>& periods,
                      shared::logger::Interface& log, const char* failure_message) {
  UserCounts out;
  // Sized before the read, so that callers can index it by period even when the read fails and
  // everything stays 0.
  out.created.assign(periods.size(), 0);
  std::vector<AccountFacts> users;
  if (auto failure = errors::Capture([&] { users = census.Users(ctx); })) {
    log.Warn(failure_message, "error", failure);
    return out;
  }
  for (const auto& u : users) {
    if (u.Active) ++out.active;
    for (std::size_t i = 0; i < periods.size(); ++i) out.created[i] += In(u.CreatedAt, periods[i]) ? 1 : 0;
  }
  return out;
}

// Works like CountUsers on bare creation times. The result has one entry per period even after a
// failure, which lets the callers take [0] and [1] without checking.
std::vector<std::int64_t> CountSubscriptions(const shared::Context& ctx, AccountCensus& census,
                                             const std::vector<Period>& periods, shared::logger::Interface& log,
                                             const char* failure_message) {
  std::vector<std::int64_t> out(periods.size(), 0);
  std::vector<Instant> created;
  if (auto failure = errors::Capture([&] { created = census.SubscriptionCreations(ctx); })) {
    log.Warn(failure_message, "error", failure);
    return out;
  }
  for (const Instant t : created) {
    for (std::size_t i = 0; i < periods.size(); ++i) out[i] += In(t, periods[i]) ? 1 : 0;
  }
  return out;
}

// The two lists are read apart, so when one fails it counts as an empty fleet while the other
// keeps its real figures.
FleetCounts ReadFleet(const shared::Context& ctx, FleetStore& fleet, Instant now) {
  std::vector<MonitoredResource> nodes, agents;
  (void)errors::Capture([&] { nodes = fleet.ListNodes(ctx); });
  (void)errors::Capture([&] { agents = fleet.ListAgents(ctx); });
  return CountFleet(nodes, agents, now);
}

// Runs in the constructors' initializer lists, so a use case is never built with a needed port
// missing. The first one absent is named in the exception, as in "SendDailySummaryUseCase: no
// fleet store". Hourly is not tested because PlatformTraffic can do without it.
SummarySources RequiredSources(SummarySources s, const std::string& who) {
  const auto require = [&](bool present, const char* port) {
    if (!present) throw std::invalid_argument(who + ": no " + port);
  };
  require(s.Bindings != nullptr, "binding repository");
  require(s.Census != nullptr, "account census");
  require(s.Fleet != nullptr, "fleet store");
  require(s.DailyUsage != nullptr, "daily usage reader");
  require(s.Bot != nullptr, "bot messenger");
  require(s.Status != nullptr, "bot status");
  require(s.Roles != nullptr, "role checker");
  return s;
}

// Takes the daily statistics first and turns to the hour buckets only when these give 0, whether
// because there are no rows, the read failed or the traffic really was nil.
std::uint64_t PlatformTraffic(const shared::Context& ctx, const SummarySources& s, HourlyTrafficWindow& hourly,
                              const Period& p, Instant now, shared::logger::Interface& log) {
  std::uint64_t total = 0;
  // The end passed is the last instant inside the period, which keeps the start of the next day
  // out of the range asked for.
  if (auto failure = errors::Capture([&] { total = s.DailyUsage->PlatformTotal(ctx, p.start, p.end - kNanosecond); })) {
    log.Warn("failed to get platform usage from stats repo", "error", failure, "start", p.start, "end", p.end);
    total = 0;
  }
  if (total != 0 || !s.Hourly) return total;
  // No daily statistics (yet): what the hour buckets still hold.
  const Instant cut = now - kHourlyReach;
  // For a run on Monday at 09:00 the cut is Sunday at 08:00. The week just ended is then summed
  // from that hour on, and the week before it, which ended long before the cut, gives 0.
  if (p.end <= cut) return 0;
  return hourly.Sum(ctx, std::max(p.start, cut), p.end - kNanosecond, nullptr, "");
}

// `can` and `record` are what tell the daily from the weekly summary. `sent` and `failed` are
// added to, so the caller must start them at 0. A message that was sent but could not be recorded
// is logged and enters neither count.
template <typename Can, typename Record>
void SendToRecipients(const shared::Context& ctx, const SummarySources& s, shared::logger::Interface& log,
                      const std::vector<dt::AdminTelegramBinding>& due_raw, Instant now, const std::string& text,
                      Can can, Record record, const char* send_failure, const char* record_failure, int& sent,
                      int& failed) {
  // The bindings are checked against the role checker before anything is sent, so the text goes
  // only to those this step returns.
  const auto due = StillAdmins(ctx, *s.Roles, due_raw, log);
  for (const auto& b : due) {
    if (!can(b, now)) continue;
    if (auto failure = errors::Capture([&] { s.Bot->SendMessage(b.TelegramUserID(), text); })) {
      log.Error(send_failure, "telegram_user_id", b.TelegramUserID(), "error", failure);
      ++failed;
      continue;
    }
    // The time is taken anew for each recipient, after the send, since a long list can make the
    // run's own time stale.
    if (auto failure = errors::Capture([&] { record(b.ID(), shared::biztime::NowUTC()); })) {
      log.Error(record_failure, "telegram_user_id", b.TelegramUserID(), "error", failure);
      continue;
    }
    ++sent;
  }
}

}  // namespace

// From 100 to 150 gives 50, and from 100 to 80 gives -20. The zero case is kept apart to avoid
// dividing by it.
double ChangePercent(double current, double previous) {
  if (previous != 0) return (current - previous) / previous * 100;
  return current != 0 ? 100 : 0;
}

FleetCounts CountFleet(const std::vector<MonitoredResource>& nodes, const std::vector<MonitoredResource>& agents,
                       Instant now) {
  // A resource that has never reported has no LastSeenAt and is offline, and so is one last seen
  // exactly five minutes ago.
  const auto online = [&](const MonitoredResource& r) { return r.LastSeenAt && now - *r.LastSeenAt < kOnlineWindow; };
  FleetCounts c;
  c.TotalNodes = static_cast<std::int64_t>(nodes.size());
  for (const auto& n : nodes) c.OnlineNodes += online(n) ? 1 : 0;
  c.OfflineNodes = c.TotalNodes - c.OnlineNodes;
  c.TotalAgents = static_cast<std::int64_t>(agents.size());
  // A disabled agent stays in the total and therefore counts as offline: of three agents with
  // fresh reports, one of them disabled, two are online and one is offline.
  for (const auto& a : agents) c.OnlineAgents += (a.Enabled && online(a)) ? 1 : 0;
  c.OfflineAgents = c.TotalAgents - c.OnlineAgents;
  return c;
}

namespace {

// Used by both summaries so that their fleet sections read the same. The block ends with a blank
// line, and the traffic section follows directly.
std::string FleetBlock(const FleetCounts& f) {
  std::string s;
  s.append(messages::FleetMarker(f.OnlineNodes, f.OfflineNodes, f.TotalNodes));
  s += " <b>Nodes / 节点</b>\n   Online 在线: <b>" + std::to_string(f.OnlineNodes) + "</b> / " +
       std::to_string(f.TotalNodes) + "\n   Offline 离线: <b>" + std::to_string(f.OfflineNodes) + "</b>\n\n";
  s.append(messages::FleetMarker(f.OnlineAgents, f.OfflineAgents, f.TotalAgents));
  s += " <b>Forward Agents / 转发代理</b>\n   Online 在线: <b>" + std::to_string(f.OnlineAgents) + "</b> / " +
       std::to_string(f.TotalAgents) + "\n   Offline 离线: <b>" + std::to_string(f.OfflineAgents) + "</b>\n\n";
  return s;
}

// The time shown is when the text was built, which comes after the figures were gathered and so
// can be later than the time the periods were cut from.
std::string Footer(Instant generated_at) {
  return "━━━━━━━━━━━━━━━\nGenerated at " + shared::biztime::FormatInBizTimezone(generated_at, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

// The date goes into the HTML text unescaped, which suits the formatted date that Gather puts
// there.
std::string BuildDailySummaryText(const DailySummaryData& d, Instant generated_at) {
  std::string s = "📊 <b>Daily Summary / 每日摘要</b>\n📅 " + d.Date + "\n\n👥 <b>Users / 用户</b>\n   New 新增: <b>" +
                  std::to_string(d.NewUsers) + "</b>\n   Active 活跃: <b>" + std::to_string(d.ActiveUsers) +
                  "</b>\n\n📦 <b>Subscriptions / 订阅</b>\n   New 新增: <b>" + std::to_string(d.NewSubscriptions) +
                  "</b>\n\n";
  s += FleetBlock(d.Fleet);
  s += "📈 <b>Traffic / 流量</b>\n   Total 总计: <b>" + messages::FormatBytes(d.TotalTrafficBytes, 2) + "</b>\n\n";
  return s + Footer(generated_at);
}

// Only the change percentages are shown, not the previous week's figures. They are not worked out
// here, so whoever fills the data must set them as Gather does.
std::string BuildWeeklySummaryText(const WeeklySummaryData& d, Instant generated_at) {
  std::string s = "📊 <b>Weekly Summary / 每周摘要</b>\n📅 " + d.WeekStart + " ~ " + d.WeekEnd +
                  "\n\n👥 <b>Users / 用户</b>\n   New 新增: <b>" + std::to_string(d.NewUsers) + "</b> " +
                  messages::FormatChangeIndicator(d.UserChangePercent) + "\n   Active 活跃: <b>" +
                  std::to_string(d.ActiveUsers) + "</b>\n\n📦 <b>Subscriptions / 订阅</b>\n   New 新增: <b>" +
                  std::to_string(d.NewSubscriptions) + "</b> " + messages::FormatChangeIndicator(d.SubChangePercent) +
                  "\n\n";
  s += FleetBlock(d.Fleet);
  s += "📈 <b>Traffic / 流量</b>\n   Total 总计: <b>" + messages::FormatBytes(d.TotalTrafficBytes, 2) + "</b> " +
       messages::FormatChangeIndicator(d.TrafficChangePercent) + "\n\n";
  return s + Footer(generated_at);
}

SendDailySummaryUseCase::SendDailySummaryUseCase(SummarySources sources, shared::logger::LoggerPtr log)
    : s_(RequiredSources(std::move(sources), "SendDailySummaryUseCase")), log_(std::move(log)) {}

// `now` fixes the day reported on, the one before the business day that holds it, but users'
// active state and the fleet are read as they stand at the call.
DailySummaryData SendDailySummaryUseCase::Gather(const shared::Context& ctx, Instant now) {
  const Period day = Yesterday(now);
  DailySummaryData d;
  d.Date = Date(day.start);
  const UserCounts users = CountUsers(ctx, *s_.Census, {day}, *log_, "failed to list users for daily summary");
  d.NewUsers = users.created[0];
  d.ActiveUsers = users.active;
  d.NewSubscriptions =
      CountSubscriptions(ctx, *s_.Census, {day}, *log_, "failed to list subscriptions for daily summary")[0];
  d.Fleet = ReadFleet(ctx, *s_.Fleet, now);
  HourlyTrafficWindow hourly(s_.Hourly, log_);
  d.TotalTrafficBytes = PlatformTraffic(ctx, s_, hourly, day, now, *log_);
  return d;
}

// The cheap checks come first: no figures are gathered while the bot is down or nobody is due. The
// text is built once, so every recipient gets the same numbers.
void SendDailySummaryUseCase::SendSummary(const shared::Context& ctx) {
  if (!s_.Status->IsBotRunning()) {
    log_->Debug("daily summary skipped: bot service not available");
    return;
  }
  const Instant now = shared::biztime::NowUTC();
  std::vector<dt::AdminTelegramBinding> due = errors::WrapErrors(
      "failed to find bindings", [&] { return s_.Bindings->FindBindingsForDailySummary(ctx, dt::DayCut(now)); },
      shared::logger::OnFailure(log_, "failed to find bindings for daily summary"));
  if (due.empty()) {
    log_->Debug("no bindings configured for daily summary");
    return;
  }
  const DailySummaryData data = Gather(ctx, now);
  const std::string text = BuildDailySummaryText(data, shared::biztime::NowUTC());
  int sent = 0, failed = 0;
  // The check and the record passed here are the daily ones, so sending this summary does not mark
  // the weekly one as sent.
  SendToRecipients(
      ctx, s_, *log_, due, now, text,
      [](const dt::AdminTelegramBinding& b, Instant t) { return b.CanSendDailySummary(t); },
      [&](std::uint64_t id, Instant at) { s_.Bindings->RecordDailySummary(ctx, id, at); },
      "failed to send daily summary", "failed to update binding after daily summary", sent, failed);
  log_->Info("daily summary sent", "date", data.Date, "sent_count", sent, "error_count", failed);
}

SendWeeklySummaryUseCase::SendWeeklySummaryUseCase(SummarySources sources, shared::logger::LoggerPtr log)
    : s_(RequiredSources(std::move(sources), "SendWeeklySummaryUseCase")), log_(std::move(log)) {}

WeeklySummaryData SendWeeklySummaryUseCase::Gather(const shared::Context& ctx, Instant now) {
  const Instant this_monday = dt::WeekCut(now);
  // Stepping back twelve hours from the start of a week lands in the week before, and WeekCut
  // takes that to its start. If this week begins on Monday the 15th, `last` runs from the 8th to
  // the 15th and `prev` from the 1st to the 8th.
  const Period last{dt::WeekCut(this_monday - std::chrono::hours(12)), this_monday};
  const Period prev{dt::WeekCut(last.start - std::chrono::hours(12)), last.start};
  WeeklySummaryData d;
  d.WeekStart = Date(last.start);
  // The period's end is already the next Monday, so one tick is taken off to print the Sunday: the
  // 14th, not the 15th.
  d.WeekEnd = Date(last.end - kNanosecond);
  const UserCounts users = CountUsers(ctx, *s_.Census, {last, prev}, *log_, "failed to list users for weekly summary");
  // The indexes follow the order of {last, prev} in the call above: 0 is the week reported on, 1
  // the one before. Swapping the list would swap the figures without any error.
  d.NewUsers = users.created[0];
  d.PrevNewUsers = users.created[1];
  d.ActiveUsers = users.active;
  const auto subs =
      CountSubscriptions(ctx, *s_.Census, {last, prev}, *log_, "failed to list subscriptions for weekly summary");
  d.NewSubscriptions = subs[0];
  d.PrevNewSubscriptions = subs[1];
  d.UserChangePercent = ChangePercent(static_cast<double>(d.NewUsers), static_cast<double>(d.PrevNewUsers));
  d.SubChangePercent =
      ChangePercent(static_cast<double>(d.NewSubscriptions), static_cast<double>(d.PrevNewSubscriptions));
  d.Fleet = ReadFleet(ctx, *s_.Fleet, now);
  HourlyTrafficWindow hourly(s_.Hourly, log_);
  d.TotalTrafficBytes = PlatformTraffic(ctx, s_, hourly, last, now, *log_);
  // This week ended too long ago for the hour buckets, so without daily figures it is 0 and the
  // change below reads 100, or 0 when the reported week is 0 as well.
  d.PrevTotalTrafficBytes = PlatformTraffic(ctx, s_, hourly, prev, now, *log_);
  // Converted before the subtraction: the byte counts are unsigned, and a fall in traffic would
  // wrap to a huge number instead of going negative.
  d.TrafficChangePercent =
      ChangePercent(static_cast<double>(d.TotalTrafficBytes), static_cast<double>(d.PrevTotalTrafficBytes));
  return d;
}

// Follows the same order as the daily one, but cuts at the start of the week, so a binding is due
// by week rather than by day.
void SendWeeklySummaryUseCase::SendSummary(const shared::Context& ctx) {
  if (!s_.Status->IsBotRunning()) {
    log_->Debug("weekly summary skipped: bot service not available");
    return;
  }
  const Instant now = shared::biztime::NowUTC();
  std::vector<dt::AdminTelegramBinding> due = errors::WrapErrors(
      "failed to find bindings", [&] { return s_.Bindings->FindBindingsForWeeklySummary(ctx, dt::WeekCut(now)); },
      shared::logger::OnFailure(log_, "failed to find bindings for weekly summary"));
  if (due.empty()) {
    log_->Debug("no bindings configured for weekly summary");
    return;
  }
  const WeeklySummaryData data = Gather(ctx, now);
  const std::string text = BuildWeeklySummaryText(data, shared::biztime::NowUTC());
  int sent = 0, failed = 0;
  SendToRecipients(
      ctx, s_, *log_, due, now, text,
      [](const dt::AdminTelegramBinding& b, Instant t) { return b.CanSendWeeklySummary(t); },
      [&](std::uint64_t id, Instant at) { s_.Bindings->RecordWeeklySummary(ctx, id, at); },
      "failed to send weekly summary", "failed to update binding after weekly summary", sent, failed);
  log_->Info("weekly summary sent", "week_start", data.WeekStart, "week_end", data.WeekEnd, "sent_count", sent,
             "error_count", failed);
}

// The three jobs must not be null, because the methods below call through them without a check.
AdminNotificationProcessor::AdminNotificationProcessor(std::shared_ptr<CheckOfflineUseCase> check,
                                                       std::shared_ptr<SendDailySummaryUseCase> daily,
                                                       std::shared_ptr<SendWeeklySummaryUseCase> weekly)
    : check_(std::move(check)), daily_(std::move(daily)), weekly_(std::move(weekly)) {}

// Nothing is caught in these forwards, so whatever a job throws reaches the scheduler that called.
void AdminNotificationProcessor::CheckOffline(const shared::Context& ctx) { check_->CheckAndNotify(ctx); }
void AdminNotificationProcessor::SendDailySummary(const shared::Context& ctx) { daily_->SendSummary(ctx); }
void AdminNotificationProcessor::SendWeeklySummary(const shared::Context& ctx) { weekly_->SendSummary(ctx); }

}  // namespace tavok::application::telegram
