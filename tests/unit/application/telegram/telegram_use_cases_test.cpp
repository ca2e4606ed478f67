/*
 * Runs the Telegram bot's use cases end to end over in-memory stores and a bot that records what
 * it is asked to send. A test seeds bindings, roles, subscriptions or the fleet, drives a command
 * handler or a use case, then takes the recorded sends and compares them. Taking empties the
 * record, so a test must take after each step or the next check sees older messages.
 * Time-dependent tests set a manual clock first, because the code under test reads its time from
 * there. The recurring rule is that a notice counts as done only once it was delivered.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/services/bot_commands.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/application/telegram/services/user_telegram_service.hpp"
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/domain/subscription/plan.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/telegram_fakes.hpp"

namespace tavok {
namespace {

namespace app = application::telegram;
namespace msg = application::telegram::messages;
namespace ds = domain::subscription;
using shared::utils::ParseRFC3339;
using testing::RecordingBot;

const shared::Context kCtx = shared::Context::Background();

// A private chat carries its user's id as chat id, so the one number serves as sender and as the
// address of the reply.
app::Update TextUpdate(std::int64_t from, const std::string& text) {
  app::Update u;
  u.UpdateID = 1;
  app::TelegramMessage m;
  m.MessageID = 5;
  m.From = app::TelegramUser{from, false, "F", "", "handle"};
  m.Chat = app::TelegramChat{from, "private"};
  m.Text = text;
  u.Message = m;
  return u;
}

// A press on an inline button: the data string says what to do, and message 99 is the one whose
// keyboard is edited afterwards.
app::Update Press(std::int64_t from, const std::string& data) {
  app::Update u;
  app::TelegramCallbackQuery q;
  q.ID = "cb1";
  q.From = app::TelegramUser{from, false, "F", "", ""};
  app::TelegramMessage m;
  m.MessageID = 99;
  m.Chat = app::TelegramChat{from, "private"};
  q.Message = m;
  q.Data = data;
  u.CallbackQuery = q;
  return u;
}

// The whole bot side over in-memory stores: the user facade, the
// administrator facade, the mute use case and both command handlers.
class TelegramBot : public ::testing::Test {
 protected:
  // Runs anew before each test, so bindings, codes and sent messages do not leak from one test to
  // the next.
  void SetUp() override {
    log_ = testing::QuietLogger();
    bindings_ = std::make_shared<testing::FakeTelegramBindings>();
    admin_bindings_ = std::make_shared<testing::FakeAdminBindings>();
    codes_ = std::make_shared<testing::FakeCodes>();
    // A separate code store with its own prefix, so a user's code and an administrator's code
    // cannot be mistaken for each other.
    admin_codes_ = std::make_shared<testing::FakeCodes>("admin-code-");
    bot_ = std::make_shared<RecordingBot>();
    roles_ = std::make_shared<testing::FakeRoles>();
    fleet_ = std::make_shared<testing::FakeFleet>();
    subs_ = std::make_shared<testing::FakeSubscriptions>();
    plans_ = std::make_shared<testing::FakePlans>();
    hourly_ = std::make_shared<testing::FakeHourlyTraffic>();
    // The recording bot fills several roles at once, which is why it is passed twice here and
    // three times to the administrator facade. All sends therefore land in one ordered record.
    user_ = std::make_shared<app::ServiceDDD>(bindings_, subs_, plans_, usage_, codes_, bot_, bot_, log_);
    admin_ = std::make_shared<app::AdminServiceDDD>(admin_bindings_, admin_codes_, bot_, bot_, bot_, roles_, log_);
    // Without the pause between sends, a batch runs through at once instead of slowing the test.
    admin_->SetSendPause(std::chrono::milliseconds(0));
    mute_ = std::make_shared<app::MuteNotificationUseCase>(fleet_, log_);
    // Both handlers share the same facades, so a binding made through one is seen by the other.
    webhook_ = std::make_shared<app::WebhookCommands>(app::CommandServices{user_, admin_, mute_, bot_}, log_);
    polling_ = std::make_shared<app::PollingUpdateHandler>(app::CommandServices{user_, admin_, mute_, bot_}, log_);
    // One enabled, unmuted node and one such agent, neither with a last report. Tests of mute
    // buttons rely on the two ids.
    fleet_->nodes.push_back({11, "node_abc", "edge-1", true, std::nullopt, false});
    fleet_->agents.push_back({21, "fa_xyz", "relay", true, std::nullopt, false});
  }

  // For a user who is not bound yet: reading the status is what mints a code, so two calls give
  // two different codes.
  std::string CodeFor(std::uint64_t user) { return user_->GetBindingStatus(kCtx, user).VerifyCode; }

  shared::logger::LoggerPtr log_;
  std::shared_ptr<testing::FakeTelegramBindings> bindings_;
  std::shared_ptr<testing::FakeAdminBindings> admin_bindings_;
  std::shared_ptr<testing::FakeCodes> codes_, admin_codes_;
  std::shared_ptr<RecordingBot> bot_;
  std::shared_ptr<testing::FakeRoles> roles_;
  std::shared_ptr<testing::FakeFleet> fleet_;
  std::shared_ptr<testing::FakeSubscriptions> subs_;
  std::shared_ptr<testing::FakePlans> plans_;
  std::shared_ptr<testing::FakeHourlyTraffic> hourly_;
  // Created with the fixture and not in SetUp; both exist by the time SetUp passes usage_ on.
  std::shared_ptr<testing::FakeDailyUsage> daily_ = std::make_shared<testing::FakeDailyUsage>();
  std::shared_ptr<testing::FakePeriodUse> usage_ = std::make_shared<testing::FakePeriodUse>();
  std::shared_ptr<app::ServiceDDD> user_;
  std::shared_ptr<app::AdminServiceDDD> admin_;
  std::shared_ptr<app::MuteNotificationUseCase> mute_;
  std::shared_ptr<app::WebhookCommands> webhook_;
  std::shared_ptr<app::PollingUpdateHandler> polling_;
};

// The user facade and its reminders reach the bot through the running
// bot's stand-in, which is always there: one built without it, or without
// the link to the bot, is refused when it is built, naming what it lacks.
TEST_F(TelegramBot, TheUserSideIsNotBuiltWithoutTheBot) {
  // Pairs the refusal text with a constructor call that lacks one collaborator. The text names the
  // part that noticed, which for the link provider and the reminder parts is an inner use case and
  // not the facade.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"telegram ServiceDDD: no bot messenger",
       [&] { app::ServiceDDD(bindings_, subs_, plans_, usage_, codes_, nullptr, bot_, log_); }},
      {"GetBindingStatusUseCase: no bot link provider",
       [&] { app::ServiceDDD(bindings_, subs_, plans_, usage_, codes_, bot_, nullptr, log_); }},
      {"ProcessReminderUseCase: no sender",
       [&] { app::ProcessReminderUseCase(bindings_, subs_, plans_, usage_, nullptr, log_); }},
      {"ProcessReminderUseCase: no period use reader",
       [&] { app::ProcessReminderUseCase(bindings_, subs_, plans_, nullptr, bot_, log_); }},
  };
  for (const auto& [refusal, build] : cases) testing::ExpectRefusedWith(refusal, build);
}

// The summaries read every source but the hour buckets, whose absence
// only leaves out the fallback for a day without daily rows.
TEST_F(TelegramBot, ASummaryIsNotBuiltWithoutOneOfItsSources) {
  const app::SummarySources all{
      admin_bindings_, std::make_shared<testing::FakeCensus>(), fleet_, hourly_, daily_, bot_, bot_, roles_};
  // Each function clears one source; the name beside it is the one the refusal must mention.
  const std::vector<std::pair<std::string, std::function<void(app::SummarySources&)>>> cases = {
      {"binding repository", [](auto& s) { s.Bindings = nullptr; }},
      {"account census", [](auto& s) { s.Census = nullptr; }},
      {"fleet store", [](auto& s) { s.Fleet = nullptr; }},
      {"daily usage reader", [](auto& s) { s.DailyUsage = nullptr; }},
      {"bot messenger", [](auto& s) { s.Bot = nullptr; }},
      {"bot status", [](auto& s) { s.Status = nullptr; }},
      {"role checker", [](auto& s) { s.Roles = nullptr; }},
  };
  for (const auto& [port, leave_out] : cases) {
    // Copied anew each round, so exactly one source is missing and the message cannot be about an
    // earlier one.
    auto sources = all;
    leave_out(sources);
    testing::ExpectRefusedWith("SendDailySummaryUseCase: no " + port,
                               [&] { app::SendDailySummaryUseCase(sources, log_); });
    // For the weekly summary the kind of error is checked, not its words.
    EXPECT_THROW(app::SendWeeklySummaryUseCase(sources, log_), std::invalid_argument) << port;
  }
  auto without_hours = all;
  without_hours.Hourly = nullptr;
  EXPECT_NO_THROW(app::SendDailySummaryUseCase(without_hours, log_));
}

TEST_F(TelegramBot, WebhookBindStatusAndUnbindWithTheirReplies) {
  const auto first = user_->GetBindingStatus(kCtx, 7);
  EXPECT_FALSE(first.IsBound);
  EXPECT_EQ(first.BotLink, "https://t.me/tavok_test_bot");
  const std::string code = first.VerifyCode;
  // Minting a second code does not void the first: the first is the one that binds below.
  const std::string other = CodeFor(7);
  EXPECT_NE(code, other) << "every read of an unbound user mints a new code";

  // The extra spaces around the code check that it is trimmed before the lookup.
  auto out = webhook_->Handle(kCtx, TextUpdate(700, "/bind  " + code + " "));
  EXPECT_EQ(out.message, "success");
  EXPECT_EQ(out.data["expiring_days"], 3);
  EXPECT_EQ(out.data["telegram_username"], "handle");
  auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "keyboard");
  EXPECT_EQ(sent[0].chat, 700);
  EXPECT_EQ(sent[0].text, msg::kBindSucceeded);
  EXPECT_EQ(sent[0].keyboard["keyboard"][1][0]["text"], "/unbind");

  // The second code is still good, but the user is bound already.
  out = webhook_->Handle(kCtx, TextUpdate(701, "/bind " + other));
  EXPECT_EQ(out.message, "error");
  EXPECT_EQ(out.data["message"], "binding failed");
  EXPECT_EQ(bot_->Take().at(0).text, msg::kBindFailed);
  // Two codes were minted and both are gone: the first was spent on the successful bind, the
  // second on the refused one. A code can thus not be tried again from another chat.
  EXPECT_TRUE(codes_->live.empty()) << "a refused bind still uses its code up";

  EXPECT_EQ(webhook_->Handle(kCtx, TextUpdate(700, "/status")).message, "success");
  EXPECT_EQ(bot_->Take().at(0).text, msg::BuildStatusConnectedMessage(true, 3, true, 80));

  EXPECT_EQ(webhook_->Handle(kCtx, TextUpdate(700, "/unbind")).message, "success");
  EXPECT_EQ(bot_->Take().at(0).text, msg::kUnbound);
  // The binding is already gone, so a repeated unbind is an error, whereas asking for the status
  // without a binding is a normal answer.
  out = webhook_->Handle(kCtx, TextUpdate(700, "/unbind"));
  EXPECT_EQ(out.data["message"], "unbind failed");
  EXPECT_EQ(bot_->Take().at(0).text, msg::kUnbindFailed);
  EXPECT_EQ(webhook_->Handle(kCtx, TextUpdate(700, "/status")).message, "success");
  EXPECT_EQ(bot_->Take().at(0).text, msg::kNotConnected);
}

TEST_F(TelegramBot, WebhookRepliesPerCommandAndMissingCollaborator) {
  // A handler with neither administrator facade nor mute use case, to show that the commands then
  // answer politely instead of failing on a null pointer.
  auto bare = std::make_shared<app::WebhookCommands>(app::CommandServices{user_, nullptr, nullptr, bot_}, log_);
  struct Case {
    std::shared_ptr<app::WebhookCommands> handler;
    std::string text;
    std::string message;
    std::string data_message;  // "" for none
    std::string_view reply;
    bool keyboard;
  };
  // In the error rows the short English reason goes back to the webhook's caller while the longer
  // text goes to the chat. The two help rows are successes and bring the keyboard along.
  const std::vector<Case> cases = {
      {webhook_, "/bind", "error", "missing code", msg::kBindMissingCode, false},
      {webhook_, "/bind nosuchcode", "error", "binding failed", msg::kBindFailed, false},
      {webhook_, "/bindabc", "success", "", msg::kWebhookHelp, true},
      {webhook_, "/help", "success", "", msg::kWebhookHelp, true},
      {webhook_, "/adminbind", "error", "missing code", msg::kAdminBindMissingCode, false},
      {webhook_, "/adminbind x", "error", "binding failed", msg::kAdminBindFailed, false},
      {webhook_, "/adminstatus", "success", "", msg::kAdminNotBound, false},
      {webhook_, "/adminunbind", "error", "unbind failed", msg::kAdminUnbindFailed, false},
      {bare, "/adminbind", "error", "admin service not configured", msg::kAdminNotEnabled, false},
      {bare, "/adminstatus", "error", "admin service not configured", msg::kAdminNotEnabledShort, false},
  };
  for (const auto& c : cases) {
    const auto out = c.handler->Handle(kCtx, TextUpdate(5, c.text));
    EXPECT_EQ(out.message, c.message) << c.text;
    if (c.data_message.empty()) {
      EXPECT_TRUE(out.data.is_null()) << c.text;
    } else {
      EXPECT_EQ(out.data["message"], c.data_message) << c.text;
    }
    // Exactly one reply per command; taking it here also clears the record for the next case.
    const auto sent = bot_->Take();
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(sent[0].text, c.reply) << c.text;
    EXPECT_EQ(sent[0].method, c.keyboard ? "keyboard" : "send") << c.text;
  }
  // An update with neither a message nor a button press is ignored, as is a message without a
  // sender, and no reply goes out for either.
  app::Update nothing;
  EXPECT_EQ(webhook_->Handle(kCtx, nothing).message, "ignored");
  app::Update anonymous = TextUpdate(5, "/help");
  anonymous.Message->From.reset();
  EXPECT_EQ(webhook_->Handle(kCtx, anonymous).message, "ignored");
  EXPECT_TRUE(bot_->Take().empty());
}

TEST_F(TelegramBot, AdminBindingChecksTheStoredRoleAtEveryStep) {
  roles_->admins = {1};
  // An administrator who is not bound gets a code together with the time it expires.
  const auto status = admin_->GetBindingStatus(kCtx, 1);
  ASSERT_FALSE(status.IsBound);
  ASSERT_TRUE(status.ExpiresAt.has_value());
  // A user's code does not bind an administrator.
  EXPECT_EQ(webhook_->Handle(kCtx, TextUpdate(10, "/adminbind " + CodeFor(1))).message, "error");
  EXPECT_EQ(webhook_->Handle(kCtx, TextUpdate(10, "/adminbind " + status.VerifyCode)).message, "success");
  // The last entry is taken because the refused attempt before it left a reply in the record as
  // well.
  EXPECT_EQ(bot_->Take().back().text, msg::kAdminBound);
  EXPECT_TRUE(admin_->GetBindingStatus(kCtx, 1).IsBound);

  // A code minted before the role was taken away binds nothing.
  roles_->admins = {1, 2};
  const std::string code = admin_->GetBindingStatus(kCtx, 2).VerifyCode;
  // The role is withdrawn between minting and binding, which is the gap this part is about:
  // holding a valid code is not enough.
  roles_->admins = {1};
  EXPECT_THROW(admin_->BindFromWebhook(kCtx, code, 20, ""), domain::telegram::NotAdminError);
  // The refused code is used up. The status read of the bound administrator minted nothing either,
  // or a code would be left here.
  EXPECT_TRUE(admin_codes_->live.empty());
  // Without the role not even a new code is handed out.
  EXPECT_THROW(admin_->GetBindingStatus(kCtx, 2), domain::telegram::NotAdminError);
}

TEST_F(TelegramBot, MuteButtonsNeedAStillAdministratorAndSwapTheKeyboard) {
  roles_->admins = {1, 2};
  admin_bindings_->Add(1, 10);
  admin_bindings_->Add(2, 20);
  roles_->admins = {1};  // user 2 lost the role after binding

  // Chat 30 has no binding at all, and chat 20 has one whose owner lost the role. Both must get
  // the same refusal.
  for (const std::int64_t presser : {std::int64_t{30}, std::int64_t{20}}) {
    EXPECT_EQ(webhook_->Handle(kCtx, Press(presser, "mute:node:node_abc")).message, "error") << presser;
    const auto sent = bot_->Take();
    // One entry means the press was answered and the keyboard was left alone.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "❌ 无权限操作 / Permission denied");
    EXPECT_TRUE(sent[0].alert);
    EXPECT_FALSE(fleet_->nodes[0].MuteNotification) << "a refused press changed the flag";
  }

  EXPECT_EQ(webhook_->Handle(kCtx, Press(10, "mute:node:node_abc")).message, "success");
  EXPECT_TRUE(fleet_->nodes[0].MuteNotification);
  auto sent = bot_->Take();
  // A press that works causes two calls in this order: the answer shown to the presser, then the
  // edit of the message that held the button.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "✅ 已静默此Node Agent的通知 / Notifications muted");
  EXPECT_FALSE(sent[0].alert);
  EXPECT_EQ(sent[1].method, "edit:99");
  EXPECT_EQ(sent[1].keyboard["inline_keyboard"][0][0]["text"], "🔔 解除静默 / Unmute");
  // The new button carries the opposite action for the same resource, so pressing it again undoes
  // the change.
  EXPECT_EQ(sent[1].keyboard["inline_keyboard"][0][0]["callback_data"], "unmute:node:node_abc");

  // Polling answers in its own words.
  polling_->HandleUpdate(kCtx, Press(10, "unmute:agent:fa_xyz"));
  sent = bot_->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "✅ 已解除静默转发代理 / Forward Agent");
  EXPECT_EQ(sent[1].keyboard["inline_keyboard"][0][0]["callback_data"], "mute:agent:fa_xyz");

  struct Case {
    std::string data;
    std::string answer;
  };
  // Too few parts, an unknown action and an unknown resource type have answers of their own. A
  // surplus fourth part gets past those checks, and the operation itself then fails.
  for (const auto& c : std::vector<Case>{{"mute:node", "❌ 无效操作 / Invalid action"},
                                         {"ping:node:x", "❌ 未知操作 / Unknown action"},
                                         {"mute:disk:x", "❌ 未知资源类型 / Unknown resource type"},
                                         {"mute:node:node_abc:extra", "❌ 操作失败 / Operation failed"}}) {
    EXPECT_EQ(webhook_->Handle(kCtx, Press(10, c.data)).message, "error") << c.data;
    EXPECT_EQ(bot_->Take().at(0).text, c.answer) << c.data;
  }
  // A press without data is ignored without any answer, unlike data that is malformed.
  EXPECT_EQ(webhook_->Handle(kCtx, Press(10, "")).message, "ignored");
  EXPECT_TRUE(bot_->Take().empty());
}

TEST_F(TelegramBot, PollingCommandsAnswerTheirSmallerSet) {
  struct Case {
    std::string text;
    std::string_view reply;
  };
  // Although this handler was given the administrator facade, it answers two of the administrator
  // commands with its help text. Binding is available in both handlers, with a different failure
  // text here.
  for (const auto& c : std::vector<Case>{{"/adminstatus", msg::kPollingHelp},
                                         {"/adminunbind", msg::kPollingHelp},
                                         {"/status", msg::kNotConnected},
                                         {"/adminbind nope", msg::kPollingAdminBindFailed},
                                         {"/bind", msg::kBindMissingCode}}) {
    polling_->HandleUpdate(kCtx, TextUpdate(3, c.text));
    EXPECT_EQ(bot_->Take().at(0).text, c.reply) << c.text;
  }
  // Binds user 9 to chat 3; the reply is dropped so that the next entry taken belongs to the
  // status command.
  polling_->HandleUpdate(kCtx, TextUpdate(3, "/bind " + CodeFor(9)));
  bot_->Take();
  polling_->HandleUpdate(kCtx, TextUpdate(3, "/status"));
  EXPECT_EQ(bot_->Take().at(0).text, msg::kPollingStatusBound);
  // A reply that cannot be sent is the update's failure.
  bot_->running = false;
  // The error leaves the handler instead of being swallowed, so the caller learns that the update
  // was not answered.
  EXPECT_THROW(polling_->HandleUpdate(kCtx, TextUpdate(3, "/help")), app::BotNotRunningError);
}

// Builds a subscription as if loaded from storage, bypassing the rules for new ones, so a test can
// pick any status and dates. The current period spans the whole subscription, and the ids and
// tokens derive from the number to stay distinct.
ds::SubscriptionPtr Sub(std::uint64_t id, std::uint64_t user, std::uint64_t plan, shared::Instant start,
                        shared::Instant end, bool auto_renew, const char* status = "active") {
  ds::SubscriptionFields f;
  f.ID = id;
  f.SID = "sub_" + std::to_string(id);
  f.UUID = "uuid-" + std::to_string(id);
  f.LinkToken = "link-" + std::to_string(id);
  f.UserID = user;
  f.SubjectType = "user";
  f.SubjectID = user;
  f.PlanID = plan;
  f.Status = status;
  f.StartDate = start;
  f.EndDate = end;
  f.AutoRenew = auto_renew;
  f.CurrentPeriodStart = start;
  f.CurrentPeriodEnd = end;
  f.CreatedAt = start;
  f.UpdatedAt = start;
  return ds::ReconstructSubscriptionWithSubject(f);
}

// Builds a plan with nothing but a traffic limit, in bytes; a limit of 0 stands for unlimited.
ds::PlanPtr Plan(std::uint64_t id, const std::string& name, const std::string& type, std::uint64_t limit) {
  ds::PlanFields f;
  f.ID = id;
  f.SID = "plan_" + std::to_string(id);
  f.Name = name;
  f.Slug = "p" + std::to_string(id);
  f.Status = "active";
  f.PlanType = type;
  ds::valueobjects::JSONMap limits;
  limits["traffic_limit"] = limit;
  f.Features = ds::valueobjects::PlanFeatures(limits);
  return ds::ReconstructPlan(f);
}

TEST_F(TelegramBot, ExpiryRemindersReachEverySubscriptionAndAreRecordedOnlyWhenDelivered) {
  testing::ManualClock clock(ParseRFC3339("2025-03-05T12:00:00+08:00"));
  // Kept apart from the clock, so the end dates below stay put when the clock is advanced later.
  const auto now = clock.Now();
  bindings_->Add(7, 700);
  bindings_->Add(8, 800);
  using std::chrono::hours;
  subs_->all = {
      Sub(1, 7, 1, now - hours(500), now + hours(30), false),  // no automatic renewal: reminded all the same
      Sub(2, 7, 1, now - hours(500), now + hours(20), true),
      Sub(3, 7, 1, now - hours(500), now + hours(24 * 10), true),  // beyond the 3 days
      Sub(4, 7, 1, now - hours(500), now + hours(5), true, "suspended"),
      Sub(5, 8, 1, now - hours(500), now + hours(50), true),
  };
  // Sends to this chat fail from here on and leave no entry in the bot's record.
  bot_->fail_chats = {800};

  const auto reminders = user_->GetProcessReminderUseCase();
  reminders->ProcessReminders(kCtx);
  auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, 700);
  EXPECT_EQ(sent[0].method, "send") << "reminders go out as HTML";
  // Hours left are rounded up to days: 20 hours is 1 day and 30 hours is 2, though both end on the
  // same date. The soonest comes first, ahead of the order in the store.
  EXPECT_EQ(
      sent[0].text,
      "⏰ <b>订阅即将到期 / Expiring Soon</b>\n\n您有 2 个订阅将在 3 天内到期\n2 subscription(s) expiring within 3 "
      "days:\n\n🔴 <code>sub_2</code>\n   └ <b>1 天后到期</b> / Expires in <b>1 day(s)</b>\n   └ "
      "2025-03-06\n🟠 "
      "<code>sub_1</code>\n   └ <b>2 天后到期</b> / Expires in <b>2 day(s)</b>\n   └ 2025-03-06\n\n💡 "
      "请及时续费，避免服务中断\nRenew now to avoid interruption");
  // The number is the id of the binding, not of the user or the chat.
  EXPECT_EQ(bindings_->records, std::vector<std::string>{"expiring:1"}) << "the failed send to 800 was recorded";

  // Later the same day nothing is due for 700; 800 is tried again.
  bot_->fail_chats.clear();
  // Six hours on is 18:00 of the same business day, so the delivered reminder still counts for
  // chat 700.
  clock.Advance(hours(6));
  reminders->ProcessReminders(kCtx);
  sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, 800);

  // Without a running bot nothing is delivered, so nothing is recorded.
  bindings_->records.clear();
  // A day later a reminder is due again: subscription 5 has 50 minus 30, so 20 hours left. The
  // stopped bot is thus the reason that nothing is recorded.
  clock.Advance(hours(24));
  bot_->running = false;
  reminders->ProcessReminders(kCtx);
  EXPECT_TRUE(bindings_->records.empty());
}

// A plan's use is what its subscriptions' quotas count, added up: each
// subscription is asked with its plan's type, and the sum is measured in
// whole percents against the plan's limit. A plan whose use cannot be read
// is left out; the others still go.
TEST_F(TelegramBot, TrafficRemindersAddUpTheQuotasOfEachPlansSubscriptions) {
  testing::ManualClock clock(ParseRFC3339("2025-03-05T12:30:00+08:00"));
  const auto now = clock.Now();
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  using std::chrono::hours;
  auto& b = bindings_->Add(7, 700);
  // Expiry reminders off and traffic warnings on from 57 percent, so the one message sent below
  // must be the traffic warning.
  b.UpdatePreferences(false, true, 3, 57);
  bindings_->rows.insert_or_assign(b.ID(), b);
  plans_->plans[1] = Plan(1, "Node <Basic>", "node", 100 * kGiB);
  plans_->plans[2] = Plan(2, "Hybrid", "hybrid", 100 * kGiB);
  plans_->plans[3] = Plan(3, "Unlimited", "node", 0);
  plans_->plans[4] = Plan(4, "Forward", "forward", 100 * kGiB);
  plans_->plans[5] = Plan(5, "Unread", "node", 100 * kGiB);
  // Two subscriptions of the node plan whose periods began apart.
  subs_->all = {
      Sub(1, 7, 1, now - hours(5), now + hours(500), true), Sub(6, 7, 1, now - hours(24 * 9), now + hours(500), true),
      Sub(2, 7, 2, now - hours(5), now + hours(500), true), Sub(3, 7, 3, now - hours(5), now + hours(500), true),
      Sub(4, 7, 4, now - hours(5), now + hours(500), true), Sub(5, 7, 5, now - hours(5), now + hours(500), true)};
  // 57 % of the node plan in two parts; 60 % of the hybrid plan; plenty on
  // the unlimited plan; 56.99 % of the forward plan; the last cannot be
  // read.
  usage_->used = {{1, 40 * kGiB}, {6, 17 * kGiB}, {2, 60 * kGiB}, {3, 500 * kGiB}, {4, 57 * kGiB - 1}, {5, 99 * kGiB}};
  // Reading the use of subscription 5 fails. Its 99 of 100 GiB would be well over the threshold,
  // so plan 5 missing from the text shows that it was skipped.
  usage_->failing = {5};
  user_->GetProcessReminderUseCase()->ProcessReminders(kCtx);
  const auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  // Plan 1 adds 40 and 17 GiB to exactly 57 percent, so reaching the threshold is enough. The
  // forward plan is one byte short, counts as 56 whole percent and stays out. The plan name is
  // escaped for HTML.
  EXPECT_EQ(sent[0].text,
            "📊 <b>流量使用警告 / Traffic Alert</b>\n\n以下套餐已使用超过 57% 流量\nPlans exceeded 57% traffic "
            "usage:\n\n📦 <code>Node &lt;Basic&gt;</code>\n   ▓█████░░░░░▓ <b>57%</b>\n   已用 Used: 57.0 GB / 100.0 "
            "GB\n\n📦 <code>Hybrid</code>\n   ▓██████░░░░▓ <b>60%</b>\n   已用 Used: 60.0 GB / 100.0 GB\n\n💡 "
            "请注意流量使用，或考虑升级套餐\nMonitor usage or consider upgrading");
  EXPECT_EQ(bindings_->records, std::vector<std::string>{"traffic:1"});
  // Subscription id to the plan type it was asked with. The failing subscription is listed because
  // it was asked; number 3 is not.
  const std::map<std::uint64_t, std::string> asked = {
      {1, "node"}, {6, "node"}, {2, "hybrid"}, {4, "forward"}, {5, "node"}};
  EXPECT_EQ(usage_->asked, asked) << "an unlimited plan's use is not read";
}

TEST_F(TelegramBot, ConnectionAlertsSkipMutedResourcesFormerAdminsAndTheStartupPause) {
  roles_->admins = {1, 2};
  admin_bindings_->Add(1, 10);
  admin_bindings_->Add(2, 20);
  // User 2 keeps the binding but loses the role, so the role has to be looked up at the time of
  // sending.
  roles_->admins = {1};
  // Set relative to the facade's own start time, from which the quiet first minute is measured.
  testing::ManualClock clock(admin_->StartedAt() + std::chrono::seconds(30));

  admin_->NotifyAgentOnline(kCtx, {21, "fa_xyz", "relay", false});
  EXPECT_TRUE(bot_->Take().empty()) << "an agent that connects in the first minute is no news";
  // Now exactly 60 seconds after the start, and the same event is reported: the quiet time ends at
  // the full minute.
  clock.Advance(std::chrono::seconds(30));
  admin_->NotifyAgentOnline(kCtx, {21, "fa_xyz", "relay", false});
  auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, 10) << "a former administrator was alerted";
  EXPECT_EQ(sent[0].keyboard["inline_keyboard"][0][0]["callback_data"], "mute:agent:fa_xyz");

  // The last field marks the node as muted, which silences the alert although a bound
  // administrator is there to get it.
  admin_->NotifyNodeOffline(kCtx, {11, "node_abc", "edge-1", std::nullopt, true});
  EXPECT_TRUE(bot_->Take().empty());
  // The minutes offline are counted from the last report.
  admin_->NotifyNodeOffline(kCtx, {11, "node_abc", "edge-1", clock.Now() - std::chrono::seconds(7 * 60 + 59), false});
  // 7 minutes and 59 seconds read as 7, because the part minute is dropped.
  sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].text.find("离线时长：7 分钟"), std::string::npos) << sent[0].text;
}

TEST_F(TelegramBot, OfflineCheckHonoursThresholdsLocksAndFailedDeliveries) {
  testing::ManualClock clock(ParseRFC3339("2025-03-05T12:00:00+08:00"));
  roles_->admins = {1, 2, 3};
  // The third argument is the number of minutes a resource must be silent before this
  // administrator is told: 3, 10 and 3.
  admin_bindings_->Add(1, 10, 3);
  admin_bindings_->Add(2, 20, 10);
  admin_bindings_->Add(3, 30, 3);
  roles_->admins = {1, 2};  // 3 is no administrator any more
  // Node 11 has been silent for 4 minutes, past the threshold of 3 but not of 10. Node 12 has
  // never reported and node 13 is muted, so neither raises an alert.
  fleet_->nodes = {{11, "node_abc", "edge-1", true, clock.Now() - std::chrono::minutes(4), false},
                   {12, "node_new", "never", true, std::nullopt, false},
                   {13, "node_mut", "muted", true, clock.Now() - std::chrono::hours(1), true}};
  // Silent for an hour, but disabled, so it is not expected to report and gives no alert.
  fleet_->agents = {{21, "fa_off", "disabled", false, clock.Now() - std::chrono::hours(1), false}};
  auto locks = std::make_shared<testing::FakeLocks>();
  app::CheckOfflineUseCase check(admin_bindings_, fleet_, locks, bot_, bot_, roles_, log_);
  check.SetSendPause(std::chrono::milliseconds(0));

  check.CheckAndNotify(kCtx);
  auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u) << "only the 3-minute administrator is past the threshold";
  EXPECT_EQ(sent[0].chat, 10);
  // The lock belongs to the node and not to an administrator, and it stays held after a delivered
  // alert.
  EXPECT_EQ(locks->held, std::set<std::string>{"node_offline:11"});

  check.CheckAndNotify(kCtx);
  EXPECT_TRUE(bot_->Take().empty()) << "the lock holds the next batch back";

  // A batch that reached nobody gives the lock back for the next check.
  locks->held.clear();
  bot_->fail_chats = {10};
  check.CheckAndNotify(kCtx);
  EXPECT_TRUE(locks->held.empty());
  bot_->fail_chats.clear();
  // The node is now 4 plus 10, so 14 minutes silent and past both thresholds, which is why two
  // messages follow.
  clock.Advance(std::chrono::minutes(10));
  check.CheckAndNotify(kCtx);
  sent = bot_->Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].text.find("离线时长：14 分钟"), std::string::npos) << sent[1].text;
}

TEST_F(TelegramBot, SummariesCountHalfOpenDaysAndAgentsByTheirLastReport) {
  testing::ManualClock clock(ParseRFC3339("2025-03-05T09:00:00+08:00"));
  roles_->admins = {1, 2};
  admin_bindings_->Add(1, 10);
  admin_bindings_->Add(2, 20);
  bot_->fail_chats = {20};

  // Places accounts on the edges of the reported day, March 4: its midnight counts and the next
  // midnight does not. The flag marks an account as active.
  struct Census : app::AccountCensus {
    std::vector<app::AccountFacts> Users(const shared::Context&) override {
      return {{ParseRFC3339("2025-03-04T00:00:00+08:00"), true},  // midnight: the reported day
              {ParseRFC3339("2025-03-05T00:00:00+08:00"), true},  // midnight: today, not yesterday
              {ParseRFC3339("2025-03-03T23:59:59+08:00"), false}};
    }
    std::vector<shared::Instant> SubscriptionCreations(const shared::Context&) override {
      return {ParseRFC3339("2025-03-04T12:00:00+08:00")};
    }
  };
  const auto now = clock.Now();
  // A report one minute old counts as online and one six minutes old as offline.
  fleet_->nodes = {{1, "n1", "a", true, now - std::chrono::minutes(1), false},
                   {2, "n2", "b", true, now - std::chrono::minutes(6), false}};
  // Reported a minute ago; its row may have been edited long before.
  fleet_->agents = {{3, "fa_1", "c", true, now - std::chrono::minutes(1), false},
                    {4, "fa_2", "d", false, now - std::chrono::minutes(1), false}};
  app::SummarySources sources{admin_bindings_, std::make_shared<Census>(), fleet_, hourly_, daily_, bot_, bot_, roles_};
  app::SendDailySummaryUseCase daily(sources, log_);

  // Gathering is separate from sending, so the figures can be checked before a message or a record
  // exists.
  const auto data = daily.Gather(kCtx, now);
  EXPECT_EQ(data.Date, "2025-03-04");
  EXPECT_EQ(data.NewUsers, 1);
  // Counts the active accounts whatever their creation time, including the one created today.
  EXPECT_EQ(data.ActiveUsers, 2);
  EXPECT_EQ(data.NewSubscriptions, 1);
  EXPECT_EQ(data.Fleet.OnlineNodes, 1);
  EXPECT_EQ(data.Fleet.OnlineAgents, 1) << "a disabled agent is offline";
  EXPECT_EQ(data.Fleet.OfflineAgents, 1);

  daily.SendSummary(kCtx);
  auto sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text.rfind("📊 <b>Daily Summary / 每日摘要</b>\n📅 2025-03-04\n\n", 0), 0u) << sent[0].text;
  // Recorded per binding and after delivery: chat 20 failed, so its binding is missing and will be
  // tried again.
  EXPECT_EQ(admin_bindings_->records, std::vector<std::string>{"daily:1"}) << "an undelivered summary was recorded";

  // The next run of the day sends nothing new; 20 is served once it works.
  bot_->fail_chats.clear();
  // The clock has not moved. Chat 10 is skipped because of its record for the day, and chat 20 is
  // still open.
  daily.SendSummary(kCtx);
  sent = bot_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].chat, 20);

  app::SendWeeklySummaryUseCase weekly(sources, log_);
  const auto week = weekly.Gather(kCtx, now);
  // The clock stands on a Wednesday, so the week reported is the last full one, Monday to Sunday.
  // The end shown is its last day, not the Monday after.
  EXPECT_EQ(week.WeekStart, "2025-02-24");
  EXPECT_EQ(week.WeekEnd, "2025-03-02");
  // The oldest account dates from March 3, one day after that week ended.
  EXPECT_EQ(week.NewUsers, 0);
  // Growth from zero is given as 100 percent, which avoids dividing by zero. Otherwise the change
  // is measured against the second argument: 3 after 6 is minus 50.
  EXPECT_EQ(app::ChangePercent(5, 0), 100);
  EXPECT_EQ(app::ChangePercent(3, 6), -50);
}

}  // namespace
}  // namespace tavok
