/*
 * Answers the bot's use cases from plain containers that a test fills beforehand and inspects
 * afterwards. The code under test calls the overrides; the test sets the public maps, sets and
 * flags directly, then reads rows, records or what Take returns. Failures are switched on through
 * flags or sets of ids, so error paths can be reached without a real store or bot. Only the bot's
 * list of sent messages is behind a mutex, and only the switches and counter around the hanging
 * expiry query are atomic; a test that touches other state from a second thread must order the
 * accesses itself.
 */
#pragma once

// In-memory stand-ins for the Telegram bot's ports, for use-case tests.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/telegram/bot_ports.hpp"
#include "internal/application/telegram/ports.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/telegram/errors.hpp"
#include "internal/domain/telegram/repository.hpp"

namespace tavok::testing {

namespace tg = domain::telegram;

// Bindings by id, copied in and out; the unique rules of the table hold.
class FakeTelegramBindings : public tg::TelegramBindingRepository {
 public:
  // Keyed by binding id, so the scans below go in ascending id order and return the first match.
  std::map<std::uint64_t, tg::TelegramBinding> rows;
  std::vector<std::string> records;  // "expiring:<id>", "traffic:<id>"
  // Makes both notification queries throw; lookups and writes go on working.
  bool fail_find = false;
  // Makes the expiry query hang until its context is cancelled, then set
  // `saw_cancel`.
  std::atomic<bool> hang{false};
  // Set only when the wait ended with `hang` still true. If the test clears `hang` instead, the
  // query carries on and returns its result.
  std::atomic<bool> saw_cancel{false};
  // Counts expiry queries as they begin, before any hang, so a test can wait for it to rise and
  // know that the query is under way. Traffic queries are not counted.
  std::atomic<int> finds{0};

  // Refuses a second binding for a user or a Telegram account. With user 1 bound to account 100, a
  // binding of 1 to 200 throws AlreadyBoundError and one of 2 to 100 throws
  // TelegramAlreadyUsedError; a row that matches on both reports the user.
  void Create(const shared::Context&, tg::TelegramBinding& b) override {
    for (const auto& [id, r] : rows) {
      if (r.UserID() == b.UserID()) throw tg::AlreadyBoundError();
      if (r.TelegramUserID() == b.TelegramUserID()) throw tg::TelegramAlreadyUsedError();
    }
    // The id is set after the checks, so a refused binding uses none up, and before the copy is
    // stored, so the row and the caller's object both carry it.
    b.SetID(next_++);
    rows.emplace(b.ID(), b);
  }
  // Hands out a copy: changes to it reach the table only through Update.
  std::optional<tg::TelegramBinding> GetByID(const shared::Context&, std::uint64_t id) override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::optional<tg::TelegramBinding> GetBySID(const shared::Context&, std::string_view sid) override {
    for (const auto& [id, r] : rows)
      if (r.SID() == sid) return r;
    return std::nullopt;
  }
  std::optional<tg::TelegramBinding> GetByUserID(const shared::Context&, std::uint64_t user) override {
    for (const auto& [id, r] : rows)
      if (r.UserID() == user) return r;
    return std::nullopt;
  }
  std::optional<tg::TelegramBinding> GetByTelegramUserID(const shared::Context&, std::int64_t tg_id) override {
    for (const auto& [id, r] : rows)
      if (r.TelegramUserID() == tg_id) return r;
    return std::nullopt;
  }
  void Update(const shared::Context&, const tg::TelegramBinding& b) override {
    // Checked first because insert_or_assign would quietly create the missing row.
    if (rows.count(b.ID()) == 0) throw tg::BindingNotFoundError();
    rows.insert_or_assign(b.ID(), b);
  }
  // Deleting an unknown id is an error here, so a second Delete of the same binding throws.
  void Delete(const shared::Context&, std::uint64_t id) override {
    if (rows.erase(id) == 0) throw tg::BindingNotFoundError();
  }
  std::vector<tg::TelegramBinding> FindBindingsForExpiringNotification(const shared::Context& ctx,
                                                                       shared::Instant cut) override {
    ++finds;
    while (hang && !ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Tells cancellation from a wait that never began or was released by the test. It comes before
    // the `fail_find` check, so a hanging query reports the cancellation even when both are set.
    if (hang) {
      saw_cancel = true;
      throw std::runtime_error("context canceled");
    }
    if (fail_find) throw std::runtime_error("store unavailable");
    // A binding is due when it was never notified or was last notified strictly before `cut`. With
    // a cut of 12:00, a last notice at 11:59 is due and one at exactly 12:00 is not.
    std::vector<tg::TelegramBinding> out;
    for (const auto& [id, r] : rows)
      if (r.NotifyExpiring() && (!r.LastExpiringNotifyAt() || *r.LastExpiringNotifyAt() < cut)) out.push_back(r);
    return out;
  }
  // Applies the same due rule to the traffic preference and its own timestamp; `hang` has no
  // effect on it.
  std::vector<tg::TelegramBinding> FindBindingsForTrafficNotification(const shared::Context&,
                                                                      shared::Instant cut) override {
    if (fail_find) throw std::runtime_error("store unavailable");
    std::vector<tg::TelegramBinding> out;
    for (const auto& [id, r] : rows)
      if (r.NotifyTraffic() && (!r.LastTrafficNotifyAt() || *r.LastTrafficNotifyAt() < cut)) out.push_back(r);
    return out;
  }
  void RecordExpiringNotification(const shared::Context&, std::uint64_t id, shared::Instant at) override {
    // The row is rebuilt from its fields with one timestamp changed, leaving the others as they
    // were. An unknown id makes at() throw std::out_of_range, and nothing is recorded.
    auto f = rows.at(id).Fields();
    f.LastExpiringNotifyAt = at;
    rows.insert_or_assign(id, tg::TelegramBinding::Reconstruct(f));
    records.push_back("expiring:" + std::to_string(id));
  }
  // Keeps its time apart from the expiry one, so a traffic notice does not put off an expiry
  // reminder.
  void RecordTrafficNotification(const shared::Context&, std::uint64_t id, shared::Instant at) override {
    auto f = rows.at(id).Fields();
    f.LastTrafficNotifyAt = at;
    rows.insert_or_assign(id, tg::TelegramBinding::Reconstruct(f));
    records.push_back("traffic:" + std::to_string(id));
  }
  // The users come in the order of their binding ids, not sorted by user id.
  std::vector<std::uint64_t> GetUserIDsWithBinding(const shared::Context&) override {
    std::vector<std::uint64_t> out;
    for (const auto& [id, r] : rows) out.push_back(r.UserID());
    return out;
  }

  // A stored binding with the defaults.
  tg::TelegramBinding& Add(std::uint64_t user, std::int64_t tg_id) {
    auto b = tg::TelegramBinding::New(user, tg_id, "user" + std::to_string(user));
    // Goes through Create, so a test that adds the same user or account twice gets the duplicate
    // error.
    Create(shared::Context::Background(), b);
    // Refers to the stored row, so a test can change it in place. Later inserts and updates in the
    // map leave the reference valid; deleting the row ends it.
    return rows.at(b.ID());
  }

 private:
  // Starts at 1, so 0 is not handed out as an id, and does not go back when rows are deleted.
  std::uint64_t next_ = 1;
};

// Administrators' bindings, with the same rules for ids, duplicates and missing rows as the users'
// table above but its own rows, id sequence and error types. The two tables do not check each
// other, so one user may be bound in both.
class FakeAdminBindings : public tg::AdminTelegramBindingRepository {
 public:
  std::map<std::uint64_t, tg::AdminTelegramBinding> rows;
  // Holds "daily:<id>" and "weekly:<id>" in the order in which summaries were recorded.
  std::vector<std::string> records;

  void Create(const shared::Context&, tg::AdminTelegramBinding& b) override {
    for (const auto& [id, r] : rows) {
      if (r.UserID() == b.UserID()) throw tg::AdminAlreadyBoundError();
      if (r.TelegramUserID() == b.TelegramUserID()) throw tg::AdminTelegramAlreadyUsedError();
    }
    b.SetID(next_++);
    rows.emplace(b.ID(), b);
  }
  std::optional<tg::AdminTelegramBinding> GetByID(const shared::Context&, std::uint64_t id) override {
    auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::optional<tg::AdminTelegramBinding> GetBySID(const shared::Context&, std::string_view sid) override {
    for (const auto& [id, r] : rows)
      if (r.SID() == sid) return r;
    return std::nullopt;
  }
  std::optional<tg::AdminTelegramBinding> GetByUserID(const shared::Context&, std::uint64_t user) override {
    for (const auto& [id, r] : rows)
      if (r.UserID() == user) return r;
    return std::nullopt;
  }
  std::optional<tg::AdminTelegramBinding> GetByTelegramUserID(const shared::Context&, std::int64_t tg_id) override {
    for (const auto& [id, r] : rows)
      if (r.TelegramUserID() == tg_id) return r;
    return std::nullopt;
  }
  void Update(const shared::Context&, const tg::AdminTelegramBinding& b) override {
    if (rows.count(b.ID()) == 0) throw tg::AdminBindingNotFoundError();
    rows.insert_or_assign(b.ID(), b);
  }
  void Delete(const shared::Context&, std::uint64_t id) override {
    if (rows.erase(id) == 0) throw tg::AdminBindingNotFoundError();
  }
  std::vector<tg::AdminTelegramBinding> GetAll(const shared::Context&) override {
    std::vector<tg::AdminTelegramBinding> out;
    for (const auto& [id, r] : rows) out.push_back(r);
    return out;
  }
  // Picks the bindings whose preference for this kind of alert is on.
  std::vector<tg::AdminTelegramBinding> FindRecipients(const shared::Context&, tg::AdminAlertKind kind) override {
    std::vector<tg::AdminTelegramBinding> out;
    for (const auto& [id, r] : rows) {
      // Going offline and coming back share one preference, so whoever hears of an outage also
      // hears of its end. A kind without a case leaves this false and reaches nobody.
      bool on = false;
      switch (kind) {
        case tg::AdminAlertKind::NodeOffline:
        case tg::AdminAlertKind::NodeOnline:
          on = r.NotifyNodeOffline();
          break;
        case tg::AdminAlertKind::AgentOffline:
        case tg::AdminAlertKind::AgentOnline:
          on = r.NotifyAgentOffline();
          break;
        case tg::AdminAlertKind::NewUser:
          on = r.NotifyNewUser();
          break;
        case tg::AdminAlertKind::PaymentSuccess:
          on = r.NotifyPaymentSuccess();
          break;
      }
      if (on) out.push_back(r);
    }
    return out;
  }
  // Due means switched on and either never sent or last sent strictly before `cut`; a summary sent
  // exactly at `cut` counts as done.
  std::vector<tg::AdminTelegramBinding> FindBindingsForDailySummary(const shared::Context&,
                                                                    shared::Instant cut) override {
    std::vector<tg::AdminTelegramBinding> out;
    for (const auto& [id, r] : rows)
      if (r.NotifyDailySummary() && (!r.LastDailySummaryAt() || *r.LastDailySummaryAt() < cut)) out.push_back(r);
    return out;
  }
  // Works like the daily query but on the weekly preference and timestamp, so the two summaries
  // fall due independently.
  std::vector<tg::AdminTelegramBinding> FindBindingsForWeeklySummary(const shared::Context&,
                                                                     shared::Instant cut) override {
    std::vector<tg::AdminTelegramBinding> out;
    for (const auto& [id, r] : rows)
      if (r.NotifyWeeklySummary() && (!r.LastWeeklySummaryAt() || *r.LastWeeklySummaryAt() < cut)) out.push_back(r);
    return out;
  }
  // Stores the time that the next daily query compares with its cut: after a record at 09:00, a
  // query with a cut of 09:00 or earlier leaves this binding out. An unknown id throws before
  // anything is recorded.
  void RecordDailySummary(const shared::Context&, std::uint64_t id, shared::Instant at) override {
    auto f = rows.at(id).Fields();
    f.LastDailySummaryAt = at;
    rows.insert_or_assign(id, tg::AdminTelegramBinding::Reconstruct(f));
    records.push_back("daily:" + std::to_string(id));
  }
  void RecordWeeklySummary(const shared::Context&, std::uint64_t id, shared::Instant at) override {
    auto f = rows.at(id).Fields();
    f.LastWeeklySummaryAt = at;
    rows.insert_or_assign(id, tg::AdminTelegramBinding::Reconstruct(f));
    records.push_back("weekly:" + std::to_string(id));
  }

  tg::AdminTelegramBinding& Add(std::uint64_t user, std::int64_t tg_id, int threshold = 5) {
    auto b = tg::AdminTelegramBinding::New(user, tg_id, "admin" + std::to_string(user));
    // Done before Create, which stores a copy: a later change to `b` would not reach the row.
    b.UpdatePreferences({.OfflineThresholdMinutes = threshold});
    Create(shared::Context::Background(), b);
    return rows.at(b.ID());
  }

 private:
  std::uint64_t next_ = 1;
};

// Codes "<prefix><n>" for their users; Verify consumes.
class FakeCodes : public application::telegram::VerifyCodeStore {
 public:
  explicit FakeCodes(std::string prefix = "code-") : prefix_(std::move(prefix)) {}
  // Codes not yet used, each with its user. A test can put its own codes here or check that one is
  // gone.
  std::map<std::string, std::uint64_t> live;
  // Numbers the codes from 1 across all users: with the default prefix the first is "code-1", the
  // next "code-2". A new code leaves the user's earlier ones valid.
  std::string Generate(const shared::Context&, std::uint64_t user) override {
    const std::string code = prefix_ + std::to_string(++n_);
    live[code] = user;
    return code;
  }
  std::uint64_t Verify(const shared::Context&, const std::string& code) override {
    auto it = live.find(code);
    if (it == live.end()) throw tg::VerifyCodeInvalidError();
    // Copied out before the erase, which invalidates the iterator. A second Verify of the same
    // code then finds nothing and throws.
    const auto user = it->second;
    live.erase(it);
    return user;
  }
  // An unknown or already used code is ignored.
  void Delete(const shared::Context&, const std::string& code) override { live.erase(code); }

 private:
  std::string prefix_;
  int n_ = 0;
};

// The bot: records every call as "<method> <chat> <text>"; `running` false
// makes every send fail as an absent bot does, `fail_chats` fails sends to
// those chats.
class RecordingBot : public application::telegram::BotMessenger,
                     public application::telegram::BotStatus,
                     public application::telegram::BotLinkProvider {
 public:
  struct Sent {
    // The kind of call, with the id it acts on where there is one: "send", "answer:<query id>",
    // "edit:<message id>".
    std::string method;
    std::int64_t chat = 0;
    std::string text;
    // Null for the calls that take no keyboard.
    nlohmann::json keyboard;
    bool alert = false;
  };
  bool running = true;
  std::set<std::int64_t> fail_chats;

  void SendMessage(std::int64_t chat, const std::string& text) override { Add({"send", chat, text, nullptr}); }
  void SendMessageMarkdown(std::int64_t chat, const std::string& text) override {
    Add({"markdown", chat, text, nullptr});
  }
  void SendMessageWithKeyboard(std::int64_t chat, const std::string& text, const nlohmann::json& kb) override {
    Add({"keyboard", chat, text, kb});
  }
  void SendMessageWithInlineKeyboard(std::int64_t chat, const std::string& text, const nlohmann::json& kb) override {
    Add({"inline", chat, text, kb});
  }
  // A callback answer names no chat, so it is recorded under chat 0, and `fail_chats` affects it
  // only if it contains 0.
  void AnswerCallbackQuery(const std::string& id, const std::string& text, bool alert) override {
    Add({"answer:" + id, 0, text, nullptr, alert});
  }
  // Changes the keyboard alone, so the recorded text is empty.
  void EditMessageReplyMarkup(std::int64_t chat, std::int64_t message, const nlohmann::json& kb) override {
    Add({"edit:" + std::to_string(message), chat, "", kb});
  }
  void EditMessageWithInlineKeyboard(std::int64_t chat, std::int64_t message, const std::string& text,
                                     const nlohmann::json& kb) override {
    Add({"edittext:" + std::to_string(message), chat, text, kb});
  }
  bool IsBotRunning() const override { return running; }
  // Empty while the bot is not running, in step with IsBotRunning.
  std::string GetBotLink() const override { return running ? "https://t.me/tavok_test_bot" : ""; }

  // Empties the list as it returns it, under the lock, so a message sent meanwhile from another
  // thread shows up in exactly one Take.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }

 private:
  // Every send passes through here. The failure checks come before the recording, so a failed send
  // leaves no entry, and a stopped bot is reported ahead of a blocked chat. Both switches are read
  // outside the lock: set them while no send is in progress.
  void Add(Sent s) {
    if (!running) throw application::telegram::BotNotRunningError();
    if (fail_chats.count(s.chat) != 0) throw std::runtime_error("telegram API error: Forbidden: bot was blocked");
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A user is an administrator only while listed in `admins`; having an administrator's binding does
// not count.
class FakeRoles : public application::telegram::UserRoleChecker {
 public:
  std::set<std::uint64_t> admins;
  bool IsAdmin(const shared::Context&, std::uint64_t user) override { return admins.count(user) != 0; }
};

// Nodes and agents as two lists set by the test. Listing returns copies, while muting changes the
// stored entry, so the next listing shows it.
class FakeFleet : public application::telegram::FleetStore {
 public:
  std::vector<application::telegram::MonitoredResource> nodes, agents;
  std::vector<application::telegram::MonitoredResource> ListNodes(const shared::Context&) override { return nodes; }
  std::vector<application::telegram::MonitoredResource> ListAgents(const shared::Context&) override { return agents; }
  std::string SetNodeMute(const shared::Context&, const std::string& sid, bool mute) override {
    return Set(nodes, sid, mute, "node not found: ");
  }
  std::string SetAgentMute(const shared::Context&, const std::string& sid, bool mute) override {
    return Set(agents, sid, mute, "agent not found: ");
  }

 private:
  // Mutes or unmutes the first entry with this SID and returns its name. Without a match it throws
  // the given prefix followed by the id, as in "node not found: n1".
  static std::string Set(std::vector<application::telegram::MonitoredResource>& list, const std::string& sid, bool mute,
                         const std::string& missing) {
    for (auto& r : list) {
      if (r.SID == sid) {
        r.MuteNotification = mute;
        return r.Name;
      }
    }
    throw std::runtime_error(missing + sid);
  }
};

// Locks kept as "<type>:<id>" strings, so the same id under two types gives two separate locks.
class FakeLocks : public application::telegram::AlertLocks {
 public:
  std::set<std::string> held;
  bool TryAcquireAlertLock(const shared::Context&, std::string_view type, std::uint64_t id,
                           std::chrono::seconds) override {
    // insert reports whether the key was new: the first attempt gets true, later ones false. The
    // duration is ignored, so a lock lasts until ClearAlert or until the test removes it.
    return held.insert(std::string(type) + ":" + std::to_string(id)).second;
  }
  void ClearAlert(const shared::Context&, std::string_view type, std::uint64_t id) override {
    held.erase(std::string(type) + ":" + std::to_string(id));
  }
};

// The hour buckets as a fixed list per hour.
class FakeHourlyTraffic : public application::traffic::HourlyTrafficCache {
 public:
  // Looked up by the exact instant, with no rounding to the hour: the key must equal the value
  // that the code under test computes.
  std::map<shared::Instant, std::vector<application::traffic::HourlyTrafficData>> hours;

  // Does nothing, so the hours a test has set stay readable after a cleanup.
  void CleanupHour(const shared::Context&, shared::Instant) override {}
  std::vector<application::traffic::HourlyTrafficData> GetAllHourlyTraffic(const shared::Context&,
                                                                           shared::Instant hour) override {
    // An hour without an entry reads as no traffic, not as an error.
    auto it = hours.find(hour);
    return it == hours.end() ? std::vector<application::traffic::HourlyTrafficData>{} : it->second;
  }
  // Returns nothing even for an hour present in `hours`, and removes nothing; only
  // GetAllHourlyTraffic reads the map.
  std::vector<application::traffic::HourlyTrafficData> GetAndCleanupHour(const shared::Context&,
                                                                         shared::Instant) override {
    return {};
  }
  Counters GetHourlyTraffic(const shared::Context&, shared::Instant, std::uint64_t, std::string_view,
                            std::uint64_t) override {
    return {};
  }
  std::vector<application::traffic::HourlyTrafficPoint> GetHourlyTrafficRange(const shared::Context&, std::uint64_t,
                                                                              std::string_view, std::uint64_t,
                                                                              shared::Instant,
                                                                              shared::Instant) override {
    return {};
  }
  // The reads over ranges are not what the bot uses.
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTotalTrafficBySubscriptionIDs(
      const shared::Context&, const std::vector<std::uint64_t>&, std::string_view, shared::Instant,
      shared::Instant) override {
    return {};
  }
  application::traffic::SubscriptionTraffic GetSubscriptionTraffic(
      const shared::Context&, const application::traffic::SubscriptionTrafficQuery&) override {
    return {};
  }
  std::set<std::pair<std::string, std::uint64_t>> GetSubscriptionResources(const shared::Context&, std::uint64_t,
                                                                           shared::Instant, shared::Instant) override {
    return {};
  }
  std::vector<application::traffic::HourlyTrafficData> GetAllHourlyTrafficBatch(const shared::Context&, shared::Instant,
                                                                                shared::Instant) override {
    return {};
  }
  application::traffic::TrafficSummary GetPlatformTotalTraffic(const shared::Context&, std::string_view,
                                                               shared::Instant, shared::Instant) override {
    return {};
  }
  std::vector<application::traffic::SubscriptionTrafficSummary> GetTrafficGroupedBySubscription(
      const shared::Context&, std::string_view, shared::Instant, shared::Instant) override {
    return {};
  }
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTrafficGroupedByResourceID(
      const shared::Context&, std::string_view, shared::Instant, shared::Instant) override {
    return {};
  }
};

// Subscriptions and plans as the reminders read them.
class FakeSubscriptions : public application::telegram::SubscriptionReader {
 public:
  std::vector<domain::subscription::SubscriptionPtr> all;
  // Filters by owner and by status text: "active" and "trialing" pass, other statuses do not.
  // Dates are not looked at, so a subscription past its end still appears while its status is one
  // of these.
  std::vector<domain::subscription::SubscriptionPtr> GetActiveByUserID(const shared::Context&,
                                                                       std::uint64_t user) override {
    std::vector<domain::subscription::SubscriptionPtr> out;
    for (const auto& s : all) {
      const auto& status = s->Status().String();
      if (s->UserID() == user && (status == "active" || status == "trialing")) out.push_back(s);
    }
    return out;
  }
};

class FakePlans : public application::telegram::PlanReader {
 public:
  std::map<std::uint64_t, domain::subscription::PlanPtr> plans;
  // A missing plan gives a null pointer, which lets tests cover a subscription whose plan is gone.
  domain::subscription::PlanPtr GetByID(const shared::Context&, std::uint64_t id) override {
    auto it = plans.find(id);
    return it == plans.end() ? nullptr : it->second;
  }
};

// The daily statistics rows: nothing stored unless a total is set.
class FakeDailyUsage : public application::telegram::DailyUsageReader {
 public:
  // Returned for whatever period is asked, so a test cannot tell two ranges apart by the total.
  std::uint64_t platform_total = 0;
  std::uint64_t PlatformTotal(const shared::Context&, shared::Instant, shared::Instant) override {
    return platform_total;
  }
};

// Each subscription's period use as set in `used` (0 when absent); the
// plan types it was asked with, by subscription; the subscriptions in
// `failing` throw.
class FakePeriodUse : public application::telegram::PeriodUseReader {
 public:
  std::map<std::uint64_t, std::uint64_t> used;
  std::map<std::uint64_t, std::string> asked;
  std::set<std::uint64_t> failing;
  std::uint64_t PeriodUse(const shared::Context&, const domain::subscription::Subscription& s,
                          std::string_view plan_type) override {
    // Noted before the failure check, so a subscription in `failing` still shows that it was asked
    // about. A repeated question overwrites the earlier plan type.
    asked[s.ID()] = std::string(plan_type);
    if (failing.contains(s.ID())) throw std::runtime_error("usage store down");
    const auto it = used.find(s.ID());
    // A subscription without an entry has used 0, so a test needs to list only those with traffic.
    return it == used.end() ? 0 : it->second;
  }
};

// No users and no subscriptions.
class FakeCensus : public application::telegram::AccountCensus {
 public:
  // With both lists empty, a summary that counts accounts from them has nothing to count.
  std::vector<application::telegram::AccountFacts> Users(const shared::Context&) override { return {}; }
  std::vector<shared::Instant> SubscriptionCreations(const shared::Context&) override { return {}; }
};

}  // namespace tavok::testing
