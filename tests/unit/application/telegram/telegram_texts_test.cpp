/*
 * Tests the parts of the Telegram feature that need no stores and no bot: text formatting, command
 * parsing, the preference and calendar rules of the bindings, and the next run times of the
 * schedulers. Inputs go in directly and results are compared with literal texts or instants. Times
 * are written with their offset, mostly +08:00, because calendar days and weeks are cut in that
 * zone and not in UTC. The message texts are compared byte for byte, so a change of wording has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/application/telegram/services/bot_commands.hpp"
#include "internal/application/telegram/services/messages.hpp"
#include "internal/domain/telegram/errors.hpp"
#include "internal/domain/telegram/telegram_binding.hpp"
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok {
namespace {

namespace msg = application::telegram::messages;
namespace tg = domain::telegram;
using application::telegram::ParseCommand;
using Kind = application::telegram::ParsedCommand::Kind;
using shared::utils::ParseRFC3339;

TEST(TelegramMessages, ByteSizesProgressBarsAmountsAndChangeIndicators) {
  EXPECT_EQ(msg::FormatBytes(0), "0 B");
  EXPECT_EQ(msg::FormatBytes(1023), "1023 B");
  // Units step by 1024, so 1536 is 1.5 KB. One decimal is the default; the second argument changes
  // it. Plain bytes get no decimals.
  EXPECT_EQ(msg::FormatBytes(1536), "1.5 KB");
  EXPECT_EQ(msg::FormatBytes(1536, 2), "1.50 KB");
  EXPECT_EQ(msg::FormatBytes(1073741824), "1.0 GB");
  // The largest 64-bit value is a hair under 16 times 2 to the 60th, which rounds to 16.0; the
  // unit table has to reach EB.
  EXPECT_EQ(msg::FormatBytes(UINT64_MAX), "16.0 EB");

  // Ten cells stand between the two end caps. 85 percent fills 8 of them, the part cell being
  // dropped, and values outside 0 to 100 are clamped to a full or an empty bar.
  EXPECT_EQ(msg::BuildProgressBar(85), "▓████████░░▓");
  EXPECT_EQ(msg::BuildProgressBar(130), "▓██████████▓");
  EXPECT_EQ(msg::BuildProgressBar(-5), "▓░░░░░░░░░░▓");

  struct Amount {
    const char* currency;
    double amount;
    const char* want;
  };
  // The currency code is matched exactly: lower-case "usd" falls back to the yuan sign, as does an
  // empty code. JPY has no decimals, so 1234.6 is rounded to 1235.
  for (const auto& c : std::vector<Amount>{{"", 100, "¥100.00"},
                                           {"USD", 9.9, "$9.90"},
                                           {"EUR", 5, "€5.00"},
                                           {"GBP", 1.5, "£1.50"},
                                           {"JPY", 1234.6, "¥1235"},
                                           {"usd", 2, "¥2.00"}}) {
    EXPECT_EQ(msg::FormatAmount(c.currency, c.amount), c.want) << c.currency;
  }

  EXPECT_EQ(msg::FormatChangeIndicator(0), "(--)");
  EXPECT_EQ(msg::FormatChangeIndicator(25), "(📈+25.0%)");
  EXPECT_EQ(msg::FormatChangeIndicator(-50), "(📉-50.0%)");

  // Nothing up out of three is red and two out of three is yellow. An empty fleet is green, so the
  // zero total must be looked at before the zero count of running ones.
  EXPECT_EQ(msg::FleetMarker(0, 3, 3), "🔴");
  EXPECT_EQ(msg::FleetMarker(0, 0, 0), "🟢");
  EXPECT_EQ(msg::FleetMarker(2, 1, 3), "🟡");
}

TEST(TelegramMessages, StatusAndAlertTextsEscapeWhatPeopleTyped) {
  EXPECT_EQ(
      msg::BuildStatusConnectedMessage(true, 3, true, 80),
      "📊 <b>通知设置</b>\n\n<b>状态：</b> 🟢 已连接\n\n<b>到期提醒</b>\n  ✅ 开启\n  提前 3 "
      "天提醒\n\n<b>流量警告</b>\n"
      "  ✅ 开启\n  阈值：80%\n\n<i>在网站修改设置</i>");

  // The same instant is 01:05 in UTC; the texts below show 09:05, the local time of the +08:00
  // zone.
  const auto seen = ParseRFC3339("2025-03-01T09:05:00+08:00");
  // The name is typed by people and the message is sent as HTML, so markup in it must be escaped
  // or it would alter the message. Quotes become the numeric forms &#39; and &#34;.
  EXPECT_EQ(msg::BuildNodeOfflineMessage("node_abc", "<b>edge</b> & 'x'", seen, 7),
            "🔴 <b>Node Agent 离线告警</b>\n\nNode Agent：&lt;b&gt;edge&lt;/b&gt; &amp; "
            "&#39;x&#39;\nID：<code>node_abc</code>\n"
            "最后在线：2025-03-01 09:05:00\n离线时长：7 分钟\n\n⚠️ 请检查 Node Agent 状态");
  // With no last report the time reads N/A in both language halves, while the minutes offline
  // still come from the argument.
  const std::string check = msg::BuildAgentOfflineCheckMessage("fa_1", "a\"b", std::nullopt, 12);
  EXPECT_NE(check.find("转发代理：<code>a&#34;b</code>"), std::string::npos) << check;
  EXPECT_NE(check.find("最后在线：N/A\n离线时长：12 分钟"), std::string::npos) << check;
  EXPECT_NE(check.find("\n\n―――――――――――――\n\n🔴 <b>Forward Agent Offline Alert</b>"), std::string::npos) << check;
  EXPECT_NE(check.find("Last seen: N/A\nOffline: 12 min"), std::string::npos) << check;

  const std::string paid =
      msg::BuildPaymentSuccessMessage("usr_1", "a@b.c", "<i>Pro</i>", "USD", "card", "tx<1>", 9.9, seen);
  EXPECT_EQ(paid,
            "💰 <b>支付成功</b>\n\n金额：$9.90\n用户：<code>usr_1</code>\n邮箱：a@b.c\n套餐：&lt;i&gt;Pro&lt;/i&gt;\n"
            "支付方式：card\n交易号：tx&lt;1&gt;\n支付时间：2025-03-01 09:05:00");
  // An empty source falls back to the text for a plain registration.
  EXPECT_NE(msg::BuildNewUserMessage("usr_1", "a@b.c", "N", "", seen).find("来源：注册"), std::string::npos);
}

TEST(TelegramCommands, ParsingIsExactAndTrimsCodes) {
  struct Case {
    std::string text;
    Kind kind;
    std::string code;
  };
  // The bind commands take an argument, which must be set off by white space: "/bindabc" is not a
  // bind. The others must stand alone, so "/status now" is help, and matching respects case.
  const std::vector<Case> cases = {
      {"/bind", Kind::Bind, ""},
      {"/bind   ", Kind::Bind, ""},
      {"/bind  abc123 ", Kind::Bind, "abc123"},
      {"/bind abc\u3000", Kind::Bind, "abc"},  // a full-width space is white space too
      {"/bindabc", Kind::Help, ""},
      {"/Status", Kind::Help, ""},
      {"/status now", Kind::Help, ""},
      {"  /status  ", Kind::Status, ""},
      {"/unbind", Kind::Unbind, ""},
      {"/start", Kind::Help, ""},
      {"", Kind::Help, ""},
      {"/adminbind", Kind::AdminBind, ""},
      {"/adminbind  k ", Kind::AdminBind, "k"},
      {"/adminunbind", Kind::AdminUnbind, ""},
      {"/adminstatus", Kind::AdminStatus, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommand(c.text);
    EXPECT_EQ(parsed.kind, c.kind) << "'" << c.text << "'";
    EXPECT_EQ(parsed.code, c.code) << "'" << c.text << "'";
  }
}

TEST(TelegramBindingEntity, PreferencesStayInRangeAndChangeNothingWhenRefused) {
  auto b = tg::TelegramBinding::New(7, 70, "u");
  EXPECT_TRUE(b.NotifyExpiring());
  EXPECT_TRUE(b.NotifyTraffic());
  EXPECT_EQ(b.ExpiringDays(), 3);
  EXPECT_EQ(b.TrafficThreshold(), 80);
  // rfind with position 0 looks at the start alone, so this tests for the prefix.
  EXPECT_EQ(b.SID().rfind("tg_bind_", 0), 0u);

  struct Case {
    int days, threshold;
    const char* error;  // nullptr: accepted
  };
  // Both ends of each range are covered: 1 and 30 days, 50 and 99 percent are accepted, and the
  // next value outside is refused.
  for (const auto& c : std::vector<Case>{{1, 50, nullptr},
                                         {30, 99, nullptr},
                                         {0, 80, "expiring days must be between 1 and 30"},
                                         {31, 80, "expiring days must be between 1 and 30"},
                                         {3, 49, "traffic threshold must be between 50 and 99"},
                                         {3, 100, "traffic threshold must be between 50 and 99"}}) {
    // A fresh binding per case, so an accepted change cannot carry over and hide a refused one
    // that wrote something.
    auto copy = tg::TelegramBinding::New(7, 70, "u");
    if (c.error == nullptr) {
      copy.UpdatePreferences(false, false, c.days, c.threshold);
      EXPECT_EQ(copy.ExpiringDays(), c.days);
      EXPECT_FALSE(copy.NotifyExpiring());
      continue;
    }
    try {
      copy.UpdatePreferences(false, false, c.days, c.threshold);
      ADD_FAILURE() << "accepted " << c.days << "/" << c.threshold;
    } catch (const tg::InvalidPreferenceError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The refused call also asked to switch the flags off. The flag still being on shows that the
    // ranges are checked before the first field is assigned.
    EXPECT_TRUE(copy.NotifyExpiring()) << "a refused change changed a flag";
    EXPECT_EQ(copy.ExpiringDays(), 3);
  }

  auto admin = tg::AdminTelegramBinding::New(1, 10, "");
  EXPECT_EQ(admin.OfflineThresholdMinutes(), 5);
  // Pairs a valid flag with a threshold one past what is allowed, so a partial update would show
  // up in the flag below.
  EXPECT_THROW(admin.UpdatePreferences({.NotifyNodeOffline = false, .OfflineThresholdMinutes = 31}),
               tg::InvalidPreferenceError);
  EXPECT_TRUE(admin.NotifyNodeOffline()) << "the flag of a refused request was stored";
  admin.UpdatePreferences({.OfflineThresholdMinutes = 3});
  EXPECT_EQ(admin.OfflineThresholdMinutes(), 3);
}

// One reminder or summary per business day (week), however the runs fall:
// not every other day, not 30 hours apart.
TEST(TelegramBindingEntity, RemindersAndSummariesFollowBusinessCalendarDays) {
  testing::ManualClock clock(ParseRFC3339("2025-03-05T09:00:00+08:00"));  // a Wednesday
  auto fields = tg::TelegramBinding::New(1, 2, "").Fields();
  struct Case {
    const char* last;
    const char* now;
    bool due;
  };
  for (const auto& c : std::vector<Case>{
           {"2025-03-04T09:00:30+08:00", "2025-03-05T09:00:00+08:00", true},   // 23 h 59 m, yesterday
           {"2025-03-04T23:59:59+08:00", "2025-03-05T00:00:00+08:00", true},   // one second, a new day
           {"2025-03-05T00:00:00+08:00", "2025-03-05T23:59:59+08:00", false},  // the same day
           {"2025-03-05T08:00:00+08:00", "2025-03-05T09:00:00+08:00", false},
       }) {
    // Both reminder kinds get the same last time and must agree, because they follow the same
    // calendar-day rule.
    fields.LastExpiringNotifyAt = ParseRFC3339(c.last);
    fields.LastTrafficNotifyAt = ParseRFC3339(c.last);
    const auto b = tg::TelegramBinding::Reconstruct(fields);
    EXPECT_EQ(b.CanNotifyExpiring(ParseRFC3339(c.now)), c.due) << c.last << " -> " << c.now;
    EXPECT_EQ(b.CanNotifyTraffic(ParseRFC3339(c.now)), c.due) << c.last << " -> " << c.now;
  }
  // With no earlier reminder on record the calendar cannot hold this one back, so the refusal can
  // come from the switched-off flag alone.
  fields.NotifyExpiring = false;
  fields.LastExpiringNotifyAt.reset();
  EXPECT_FALSE(tg::TelegramBinding::Reconstruct(fields).CanNotifyExpiring(clock.Now()));

  auto admin = tg::AdminTelegramBinding::New(1, 2, "").Fields();
  // The last runs are five seconds past nine, as when a run starts a little late. A rule of a full
  // 24 or 168 hours would then skip the next run at nine sharp.
  admin.LastWeeklySummaryAt = ParseRFC3339("2025-03-03T09:00:05+08:00");  // this Monday
  admin.LastDailySummaryAt = ParseRFC3339("2025-03-04T09:00:05+08:00");
  const auto a = tg::AdminTelegramBinding::Reconstruct(admin);
  EXPECT_FALSE(a.CanSendWeeklySummary(ParseRFC3339("2025-03-09T23:00:00+08:00")));  // Sunday of the same week
  EXPECT_TRUE(a.CanSendWeeklySummary(ParseRFC3339("2025-03-10T09:00:00+08:00")));   // next Monday, 167 h 59 m later
  EXPECT_TRUE(a.CanSendDailySummary(ParseRFC3339("2025-03-05T09:00:00+08:00")));
  // A week starts on Monday at midnight in the business zone, so Sunday evening still belongs to
  // the Monday six days before.
  EXPECT_EQ(tg::WeekCut(ParseRFC3339("2025-03-09T23:00:00+08:00")), ParseRFC3339("2025-03-03T00:00:00+08:00"));
}

TEST(TelegramSchedules, NextRunsInTheBusinessZone) {
  using infrastructure::scheduler::NextDailyRun;
  using infrastructure::scheduler::NextWeeklyRun;
  struct Case {
    const char* now;
    const char* daily;
    const char* weekly;  // Monday 09:00
  };
  // Nine o'clock sharp counts as the coming run and returns itself; one second later the answer
  // moves to the next day or week. The last row is still Sunday in UTC but Monday morning locally,
  // so the weekly run is the same day.
  for (const auto& c : std::vector<Case>{
           {"2025-03-03T08:59:59+08:00", "2025-03-03T09:00:00+08:00", "2025-03-03T09:00:00+08:00"},  // Monday
           {"2025-03-03T09:00:00+08:00", "2025-03-03T09:00:00+08:00", "2025-03-03T09:00:00+08:00"},
           {"2025-03-03T09:00:01+08:00", "2025-03-04T09:00:00+08:00", "2025-03-10T09:00:00+08:00"},
           {"2025-03-03T10:00:00+08:00", "2025-03-04T09:00:00+08:00", "2025-03-10T09:00:00+08:00"},
           {"2025-03-09T20:00:00+08:00", "2025-03-10T09:00:00+08:00", "2025-03-10T09:00:00+08:00"},  // Sunday
           {"2025-03-09T23:30:00Z", "2025-03-10T09:00:00+08:00", "2025-03-10T09:00:00+08:00"},  // Monday 07:30 local
       }) {
    EXPECT_EQ(NextDailyRun(ParseRFC3339(c.now), 9), ParseRFC3339(c.daily)) << c.now;
    EXPECT_EQ(NextWeeklyRun(ParseRFC3339(c.now), 1, 9), ParseRFC3339(c.weekly)) << c.now;
  }
}

}  // namespace
}  // namespace tavok
