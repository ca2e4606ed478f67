#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

// The bot's texts, in one place. Values that come from users or
// administrators (names, e-mails, plan names) are HTML-escaped where they
// are inserted; every text is sent with parse mode HTML.
namespace tavok::application::telegram::messages {

// ---- replies to chat commands (webhook and polling)
inline constexpr std::string_view kBindMissingCode =
    "⚠️ <b>缺少验证码</b>\n\n用法：<code>/bind "
    "&lt;code&gt;</code>\n\n请在网站设置页面获取验证码";
inline constexpr std::string_view kBindFailed = "❌ <b>绑定失败</b>\n\n验证码无效或已过期\n请检查验证码后重试";
inline constexpr std::string_view kBindSucceeded =
    "✅ <b>绑定成功</b>\n\n🔔 您将收到以下通知：\n  - 订阅到期提醒\n  - 流量使用警告\n\n使用 /status 查看设置，/unbind "
    "解绑";
inline constexpr std::string_view kUnbindFailed = "❌ <b>解绑失败</b>\n\n操作失败，请稍后重试";
inline constexpr std::string_view kUnbound =
    "✅ <b>已解绑</b>\n\n🔕 您将不再收到通知\n\n随时使用 /bind &lt;code&gt; 重新连接";
inline constexpr std::string_view kStatusFailed = "❌ <b>错误</b>\n\n获取状态失败，请稍后重试";
inline constexpr std::string_view kNotConnected =
    "🔗 <b>未连接</b>\n\n您的 Telegram 尚未绑定账户\n\n<b>绑定步骤：</b>\n1️⃣ "
    "访问网站设置页面\n2️⃣ "
    "点击「绑定 "
    "Telegram」\n3️⃣ 复制验证码\n4️⃣ 发送 <code>/bind &lt;验证码&gt;</code>";
inline constexpr std::string_view kWebhookHelp =
    "🤖 <b>Tavok 通知机器人</b>\n\n订阅到期和流量使用提醒服务\n\n<b>命令：</b>\n  /bind "
    "<code>&lt;code&gt;</code> "
    "— "
    "绑定账户\n  /status — 查看设置\n  /unbind — 解绑账户\n  /help — "
    "显示帮助\n\n<b>开始使用：</b>\n在网站设置页面获取验证码，然后发送 <code>/bind &lt;code&gt;</code> 完成绑定";
inline constexpr std::string_view kAdminNotEnabled = "❌ <b>管理员功能未启用</b>\n\n请联系系统管理员";
inline constexpr std::string_view kAdminNotEnabledShort = "❌ <b>管理员功能未启用</b>";
inline constexpr std::string_view kAdminBindMissingCode =
    "⚠️ <b>缺少验证码</b>\n\n用法：<code>/adminbind "
    "&lt;code&gt;</code>\n\n请在管理后台获取验证码";
inline constexpr std::string_view kAdminBindFailed =
    "❌ <b>绑定失败</b>\n\n可能原因：\n  - 验证码无效或已过期\n  - 您不是管理员账户\n  - 此 Telegram 已被其他管理员绑定";
inline constexpr std::string_view kAdminBound =
    "✅ <b>管理员绑定成功</b>\n\n🔔 您将收到以下管理员通知：\n  - 节点/代理离线告警\n  - 新用户注册通知\n  - "
    "支付成功通知\n  - 每日/每周业务摘要\n\n使用 /adminstatus 查看设置，/adminunbind 解绑";
inline constexpr std::string_view kAdminUnbindFailed = "❌ <b>解绑失败</b>\n\n您可能未绑定管理员账户";
inline constexpr std::string_view kAdminUnbound = "✅ <b>管理员已解绑</b>\n\n🔕 您将不再收到管理员通知";
inline constexpr std::string_view kAdminNotBound =
    "🔗 <b>未绑定管理员账户</b>\n\n使用 <code>/adminbind &lt;code&gt;</code> 绑定管理员账户";
inline constexpr std::string_view kAdminStatusBound =
    "📊 <b>管理员通知状态</b>\n\n<b>状态：</b> 🟢 已绑定\n\n<i>在管理后台修改通知设置</i>";

// Polling mode's own texts.
inline constexpr std::string_view kPollingStatusBound = "📊 <b>已连接</b>\n\n您的账户已绑定\n\n使用 /unbind 解绑";
inline constexpr std::string_view kPollingAdminBindFailed =
    "❌ <b>绑定失败</b>\n\n验证码无效、已过期或您不是管理员\n请检查后重试";
inline constexpr std::string_view kPollingAdminBound =
    "✅ <b>管理员绑定成功</b>\n\n🔔 您将收到以下通知：\n  - 节点离线告警\n  - 新用户注册\n  - 支付成功通知\n  - "
    "每日/每周报告";
inline constexpr std::string_view kPollingHelp =
    "🤖 <b>Tavok 通知机器人</b>\n\n订阅到期和流量使用提醒服务\n\n<b>用户命令：</b>\n  /bind "
    "<code>&lt;code&gt;</code> — 绑定账户\n  /status — 查看设置\n  /unbind — 解绑账户\n  /help — "
    "显示帮助\n\n<b>管理员命令：</b>\n  /adminbind <code>&lt;code&gt;</code> — "
    "绑定管理员\n\n<b>开始使用：</b>\n在网站设置页面获取验证码，然后发送 <code>/bind &lt;code&gt;</code> 完成绑定";

// The status of a bound user with the preferences.
std::string BuildStatusConnectedMessage(bool notify_expiring, int expiring_days, bool notify_traffic,
                                        int traffic_threshold);

// ---- mute buttons
inline constexpr std::string_view kMuteButton = "🔕 静默此通知 / Mute";
inline constexpr std::string_view kUnmuteButton = "🔔 解除静默 / Unmute";
// "Node Agent" for "node", "转发代理 / Forward Agent" for "agent".
std::string ResourceName(std::string_view resource_type);

// ---- sizes and amounts
// "%d B" below 1024, else "%.<decimals>f %cB" over "KMGTPE".
std::string FormatBytes(std::uint64_t bytes, int decimals = 1);
// "▓" + filled "█" + empty "░" + "▓" over 10 cells.
std::string BuildProgressBar(std::int64_t percent);
// "$9.90", "€", "£", "¥1235" (JPY without decimals), "¥" for any other
// currency and for none.
std::string FormatAmount(std::string_view currency, double amount);
// "2025-03-01 09:05:00" in the business zone.
std::string FormatAlertTime(shared::Instant t);

// ---- administrator alerts
std::string BuildNodeOnlineMessage(std::string_view sid, std::string_view name, shared::Instant online_at);
std::string BuildNodeOfflineMessage(std::string_view sid, std::string_view name, shared::Instant last_seen,
                                    std::int64_t offline_minutes);
std::string BuildAgentOnlineMessage(std::string_view sid, std::string_view name, shared::Instant online_at);
std::string BuildAgentOfflineMessage(std::string_view sid, std::string_view name, shared::Instant last_seen,
                                     std::int64_t offline_minutes);
// The offline check's longer bilingual texts; "N/A" without a last report.
std::string BuildNodeOfflineCheckMessage(std::string_view sid, std::string_view name,
                                         const std::optional<shared::Instant>& last_seen, std::int64_t offline_minutes);
std::string BuildAgentOfflineCheckMessage(std::string_view sid, std::string_view name,
                                          const std::optional<shared::Instant>& last_seen,
                                          std::int64_t offline_minutes);
std::string BuildNewUserMessage(std::string_view sid, std::string_view email, std::string_view name,
                                std::string_view source, shared::Instant created_at);
std::string BuildPaymentSuccessMessage(std::string_view user_sid, std::string_view email, std::string_view plan_name,
                                       std::string_view currency, std::string_view method,
                                       std::string_view transaction_id, double amount, shared::Instant paid_at);

// "(--)", "(📈+25.0%)", "(📉-50.0%)".
std::string FormatChangeIndicator(double percent);
// "🟢" nothing offline, "🟡" some, "🔴" all of a non-empty fleet.
std::string_view FleetMarker(std::int64_t online, std::int64_t offline, std::int64_t total);

}  // namespace tavok::application::telegram::messages
