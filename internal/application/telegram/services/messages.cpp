/*
 * Builds the bot's message texts as HTML strings. The online, offline and offline-check builders
 * only supply fixed wording; the private templates Online, Offline and OfflineCheck lay it out
 * together with the values, so a layout change there reaches nodes and agents alike. Times pass
 * through FormatAlertTime and payments through FormatAmount. The functions keep no state and can
 * be called in any order. The sid values are inserted as given, so they must already be valid
 * inside HTML.
 */
#include "internal/application/telegram/services/messages.hpp"

#include <cstdio>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::application::telegram::messages {

namespace {

using shared::utils::HTMLEscape;

// The format must hold exactly one conversion, for a double. snprintf cuts the result at 63
// characters rather than overrun the buffer.
std::string Printf(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

constexpr const char* kSeparator = "―――――――――――――";

// The six wording arguments come as title, label and check, first Chinese and then English. They
// share one type, so a swapped pair still compiles and shows only in the message.
std::string OfflineCheck(std::string_view title_zh, std::string_view label_zh, std::string_view check_zh,
                         std::string_view title_en, std::string_view label_en, std::string_view check_en,
                         std::string_view sid, std::string_view name, const std::optional<shared::Instant>& last_seen,
                         std::int64_t minutes) {
  // The name, time and minutes are prepared once because both language halves insert them.
  const std::string n = HTMLEscape(name);
  const std::string seen = last_seen ? FormatAlertTime(*last_seen) : "N/A";
  const std::string m = std::to_string(minutes);
  std::string s = "🔴 <b>";
  s.append(title_zh).append("</b>\n\n").append(label_zh).append("：<code>").append(n).append("</code>\nID：<code>");
  s.append(sid)
      .append("</code>\n最后在线：")
      .append(seen)
      .append("\n离线时长：")
      .append(m)
      .append(" 分钟\n\n⚠️ ");
  s.append(check_zh).append("\n\n").append(kSeparator).append("\n\n🔴 <b>").append(title_en).append("</b>\n\n");
  s.append(label_en).append(": <code>").append(n).append("</code>\nID: <code>").append(sid);
  s.append("</code>\nLast seen: ")
      .append(seen)
      .append("\nOffline: ")
      .append(m)
      .append(" min\n\n⚠️ ")
      .append(check_en);
  return s;
}

// The title, label and closing words are inserted as markup, so they must be fixed text; the name
// is the value escaped here.
std::string Online(std::string_view title, std::string_view label, std::string_view back, std::string_view sid,
                   std::string_view name, shared::Instant at) {
  std::string s = "🟢 <b>";
  s.append(title).append("</b>\n\n").append(label).append("：").append(HTMLEscape(name)).append("\nID：<code>");
  s.append(sid).append("</code>\n上线时间：").append(FormatAlertTime(at)).append("\n\n✅ ").append(back);
  return s;
}

// The Chinese-only form, for callers that have a last report: last_seen is required here, and
// there is no "N/A" case as in OfflineCheck.
std::string Offline(std::string_view title, std::string_view label, std::string_view check, std::string_view sid,
                    std::string_view name, shared::Instant last_seen, std::int64_t minutes) {
  std::string s = "🔴 <b>";
  s.append(title).append("</b>\n\n").append(label).append("：").append(HTMLEscape(name)).append("\nID：<code>");
  s.append(sid).append("</code>\n最后在线：").append(FormatAlertTime(last_seen)).append("\n离线时长：");
  s.append(std::to_string(minutes)).append(" 分钟\n\n⚠️ ").append(check);
  return s;
}

}  // namespace

// The days and the threshold are printed even when their notice is switched off, and exactly as
// passed, with no range check.
std::string BuildStatusConnectedMessage(bool notify_expiring, int expiring_days, bool notify_traffic,
                                        int traffic_threshold) {
  std::string s = "📊 <b>通知设置</b>\n\n<b>状态：</b> 🟢 已连接\n\n<b>到期提醒</b>\n  ";
  s += notify_expiring ? "✅ 开启" : "❌ 关闭";
  s += "\n  提前 " + std::to_string(expiring_days) + " 天提醒\n\n<b>流量警告</b>\n  ";
  s += notify_traffic ? "✅ 开启" : "❌ 关闭";
  s += "\n  阈值：" + std::to_string(traffic_threshold) + "%\n\n<i>在网站修改设置</i>";
  return s;
}

std::string ResourceName(std::string_view resource_type) {
  // Any value other than "node", the empty one included, gets the forward agent's name.
  return resource_type == "node" ? "Node Agent" : "转发代理 / Forward Agent";
}

std::string FormatBytes(std::uint64_t bytes, int decimals) {
  constexpr std::uint64_t kUnit = 1024;
  if (bytes < kUnit) return std::to_string(bytes) + " B";
  std::uint64_t div = kUnit;
  int exp = 0;
  // For 5242880 bytes n starts at 5120, one pass raises div to 1048576 and exp to 1, and the
  // result is "5.0 MB". The limit on exp keeps the index inside "KMGTPE". The unit is chosen
  // before rounding, so 1048575 bytes print as "1024.0 KB".
  for (std::uint64_t n = bytes / kUnit; n >= kUnit && exp < 5; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  char buf[64];
  // Two places are printed only for decimals == 2; any other value, 0 included, gives one.
  std::snprintf(buf, sizeof buf, decimals == 2 ? "%.2f %cB" : "%.1f %cB",
                static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

std::string BuildProgressBar(std::int64_t percent) {
  // Each full ten percent fills a cell: 87 gives 8 filled and 2 empty, 9 gives none. The clamp
  // keeps the bar at ten cells: 250 would otherwise draw 25, and -30 would start the second loop
  // at -3 and draw 13.
  std::int64_t filled = percent / 10;
  if (filled < 0) filled = 0;
  if (filled > 10) filled = 10;
  std::string bar = "▓";
  for (std::int64_t i = 0; i < filled; ++i) bar += "█";
  for (std::int64_t i = filled; i < 10; ++i) bar += "░";
  bar += "▓";
  return bar;
}

std::string FormatAmount(std::string_view currency, double amount) {
  // Codes are compared exactly, so "usd" in lower case falls through to the last line and gets
  // "¥".
  if (currency == "USD") return "$" + Printf("%.2f", amount);
  if (currency == "EUR") return "€" + Printf("%.2f", amount);
  if (currency == "GBP") return "£" + Printf("%.2f", amount);
  // "%.0f" rounds rather than cuts: 1234.6 becomes "¥1235".
  if (currency == "JPY") return "¥" + Printf("%.0f", amount);
  return "¥" + Printf("%.2f", amount);
}

std::string FormatAlertTime(shared::Instant t) { return shared::biztime::FormatInBizTimezone(t, "%Y-%m-%d %H:%M:%S"); }

std::string BuildNodeOnlineMessage(std::string_view sid, std::string_view name, shared::Instant online_at) {
  return Online("Node Agent 上线通知", "Node Agent", "Node Agent 已恢复连接", sid, name, online_at);
}

std::string BuildAgentOnlineMessage(std::string_view sid, std::string_view name, shared::Instant online_at) {
  return Online("转发代理上线通知", "转发代理", "转发代理已恢复连接", sid, name, online_at);
}

std::string BuildNodeOfflineMessage(std::string_view sid, std::string_view name, shared::Instant last_seen,
                                    std::int64_t offline_minutes) {
  return Offline("Node Agent 离线告警", "Node Agent", "请检查 Node Agent 状态", sid, name, last_seen, offline_minutes);
}

std::string BuildAgentOfflineMessage(std::string_view sid, std::string_view name, shared::Instant last_seen,
                                     std::int64_t offline_minutes) {
  return Offline("转发代理离线告警", "转发代理", "请检查转发代理状态", sid, name, last_seen, offline_minutes);
}

std::string BuildNodeOfflineCheckMessage(std::string_view sid, std::string_view name,
                                         const std::optional<shared::Instant>& last_seen,
                                         std::int64_t offline_minutes) {
  return OfflineCheck("Node Agent 离线告警", "Node Agent", "请检查 Node Agent 状态", "Node Agent Offline Alert",
                      "Node Agent", "Please check Node Agent status", sid, name, last_seen, offline_minutes);
}

std::string BuildAgentOfflineCheckMessage(std::string_view sid, std::string_view name,
                                          const std::optional<shared::Instant>& last_seen,
                                          std::int64_t offline_minutes) {
  return OfflineCheck("转发代理离线告警", "转发代理", "请检查转发代理状态", "Forward Agent Offline Alert",
                      "Forward Agent", "Please check forward agent status", sid, name, last_seen, offline_minutes);
}

std::string BuildNewUserMessage(std::string_view sid, std::string_view email, std::string_view name,
                                std::string_view source, shared::Instant created_at) {
  std::string s = "👤 <b>新用户注册</b>\n\n邮箱：";
  s.append(HTMLEscape(email)).append("\n名称：").append(HTMLEscape(name)).append("\nID：<code>").append(sid);
  // An empty source is shown as "注册"; any other is escaped and shown as it is.
  s.append("</code>\n来源：").append(source.empty() ? std::string("注册") : HTMLEscape(source));
  s.append("\n注册时间：").append(FormatAlertTime(created_at));
  return s;
}

// Six neighbouring parameters share one type, so check their order at each call. The currency is
// not printed itself; it only picks the symbol and the decimals in FormatAmount.
std::string BuildPaymentSuccessMessage(std::string_view user_sid, std::string_view email, std::string_view plan_name,
                                       std::string_view currency, std::string_view method,
                                       std::string_view transaction_id, double amount, shared::Instant paid_at) {
  std::string s = "💰 <b>支付成功</b>\n\n金额：";
  s.append(FormatAmount(currency, amount)).append("\n用户：<code>").append(user_sid).append("</code>\n邮箱：");
  s.append(HTMLEscape(email)).append("\n套餐：").append(HTMLEscape(plan_name)).append("\n支付方式：");
  s.append(HTMLEscape(method)).append("\n交易号：").append(HTMLEscape(transaction_id)).append("\n支付时间：");
  s.append(FormatAlertTime(paid_at));
  return s;
}

std::string FormatChangeIndicator(double percent) {
  // Only an exact zero gives "(--)"; 0.04 is positive and prints as "(📈+0.0%)".
  if (percent == 0) return "(--)";
  if (percent > 0) return "(📈+" + Printf("%.1f", percent) + "%)";
  // The plus sign above is written by hand, while a negative number brings its own minus from the
  // conversion.
  return "(📉" + Printf("%.1f", percent) + "%)";
}

std::string_view FleetMarker(std::int64_t online, std::int64_t offline, std::int64_t total) {
  // This test must come first: with online 0, offline 4 and total 4 the fleet is red, where the
  // tests below would give yellow. An empty fleet, with total 0 and offline 0, passes on to green.
  // The returned views point to string literals and stay valid.
  if (online == 0 && total > 0) return "🔴";
  if (offline <= 0) return "🟢";
  return "🟡";
}

}  // namespace tavok::application::telegram::messages
