#pragma once

// The Telegram bot of a composed server started against a loopback Bot API,
// and administrators bound to it as they bind themselves: a bind code from
// /admin/telegram/binding sent to the bot as "/adminbind <code>".

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/router/router.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_bot_api.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {

template <typename Base>
class WithAdminBot : public Base {
 protected:
  static constexpr const char* kBotToken = "4242:admin-bot";
  static constexpr const char* kHookSecret = "admin-bot-hook-secret";

  // The bot, and a Redis database of the test's own (bind codes are keyed
  // by user ids every test's first users share). The online alerts' quiet
  // minute after start is behind the bot: the composition is built while
  // the business clock reads a minute and a half ago.
  void Configure() override {
    Base::Configure();
    bot_api_.AcceptToken(kBotToken);
    this->cfg_.Telegram.BotToken = kBotToken;
    this->cfg_.Telegram.WebhookSecret = kHookSecret;
    this->cfg_.Telegram.APIBaseURL = bot_api_.BaseURL();
    if (this->cfg_.Server.BaseURL.empty()) this->cfg_.Server.BaseURL = "https://tavok.example";
    this->cfg_.Redis = ScratchRedisConfig();
    started_earlier_ = std::make_unique<ManualClock>(std::chrono::system_clock::now() - std::chrono::seconds(90));
  }

  void Composed() override {
    Base::Composed();
    started_earlier_.reset();
  }

  void StartBot() { this->router_->StartTelegramPolling(shared::Context::Background()); }

  // Binds the signed-in administrator's Telegram account `chat`; its alert
  // preferences are the defaults (every notice on).
  void BindAdministrator(const SignedIn& admin, std::int64_t chat) {
    const auto status = this->As(admin, "GET", "/admin/telegram/binding");
    ASSERT_EQ(status.status, 200) << status.body;
    const std::string code = Body(status)["data"]["verify_code"];
    const nlohmann::json update = {
        {"update_id", 1},
        {"message",
         {{"message_id", 3},
          {"from",
           {{"id", chat}, {"is_bot", false}, {"first_name", "A"}, {"username", "admin_" + std::to_string(chat)}}},
          {"chat", {{"id", chat}, {"type", "private"}}},
          {"text", "/adminbind " + code}}}};
    const auto bound =
        this->Call("POST", "/webhooks/telegram", update.dump(), {{"X-Telegram-Bot-Api-Secret-Token", kHookSecret}});
    ASSERT_EQ(bound.status, 200) << bound.body;
    ASSERT_EQ(Body(bound)["message"], "success") << bound.body;
    ASSERT_TRUE(Body(this->As(admin, "GET", "/admin/telegram/binding"))["data"]["is_bound"]);
  }

  // The texts the bot sent to a chat, in order.
  std::vector<std::string> SentTo(std::int64_t chat) const {
    std::vector<std::string> out;
    for (const auto& c : bot_api_.CallsTo("sendMessage")) {
      if (c.body.value("chat_id", std::int64_t{0}) == chat) out.push_back(c.body.value("text", ""));
    }
    return out;
  }

  // The sent texts to the chat that contain `part`, once there are n of
  // them (what there is after 10 s).
  std::vector<std::string> WaitForTexts(std::int64_t chat, const std::string& part, std::size_t n) const {
    std::vector<std::string> found;
    Eventually([&] {
      found.clear();
      for (auto& t : SentTo(chat)) {
        if (t.find(part) != std::string::npos) found.push_back(t);
      }
      return found.size() >= n;
    });
    return found;
  }

  FakeBotAPI bot_api_;

 private:
  std::unique_ptr<ManualClock> started_earlier_;
};

}  // namespace tavok::testing
