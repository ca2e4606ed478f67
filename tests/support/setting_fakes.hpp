#pragma once

// In-memory stand-ins for the ports of the settings use cases and a
// subscriber that records what it is told.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/get_settings_use_case.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"
#include "internal/domain/setting/errors.hpp"
#include "internal/domain/setting/repository.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::testing {

// Rows keyed by (category, key), copies in and out as a database keeps
// them. fail_reads makes every read throw "store unavailable".
class FakeSettingRepository : public domain::setting::Repository {
 public:
  bool fail_reads = false;

  void Delete(const shared::Context&, std::string_view category, std::string_view key) override {
    if (rows_.erase({std::string(category), std::string(key)}) == 0) throw domain::setting::SettingNotFoundError();
  }
  std::vector<domain::setting::SystemSetting> GetAll(const shared::Context&) override {
    Fail();
    std::vector<domain::setting::SystemSetting> out;
    for (const auto& [k, s] : rows_) out.push_back(s);
    return out;
  }
  std::vector<domain::setting::SystemSetting> GetByCategory(const shared::Context&,
                                                            std::string_view category) override {
    Fail();
    std::vector<domain::setting::SystemSetting> out;
    for (const auto& [k, s] : rows_)
      if (k.first == category) out.push_back(s);
    return out;
  }
  std::optional<domain::setting::SystemSetting> GetByKey(const shared::Context&, std::string_view category,
                                                         std::string_view key) override {
    Fail();
    auto it = rows_.find({std::string(category), std::string(key)});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  void Upsert(const shared::Context&, domain::setting::SystemSetting& setting) override {
    if (setting.ID() == 0) setting.SetID(next_id_++);
    rows_.insert_or_assign({setting.Category(), setting.Key()}, setting);
  }

  // Stores a row as if written earlier: type and raw text as given.
  void Put(const std::string& category, const std::string& key, const std::string& type, const std::string& value) {
    rows_.insert_or_assign(
        {category, key}, domain::setting::ReconstructSystemSetting(next_id_++, "setting_" + key, category, key, value,
                                                                   domain::setting::ValueType(type), "", 0, 1, {}, {}));
  }
  std::optional<domain::setting::SystemSetting> Row(const std::string& category, const std::string& key) const {
    auto it = rows_.find({category, key});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

  // A transaction over the rows: a throw puts them back as they were.
  application::setting::TransactionRunner Transactions() {
    return [this](const shared::Context& ctx, const std::function<void(const shared::Context&)>& fn) {
      auto saved = rows_;
      try {
        fn(ctx);
      } catch (...) {
        rows_ = std::move(saved);
        throw;
      }
    };
  }

 private:
  void Fail() const {
    if (fail_reads) throw shared::errors::Error("store unavailable");
  }
  std::map<std::pair<std::string, std::string>, domain::setting::SystemSetting> rows_;
  std::uint64_t next_id_ = 1;
};

// Records every notice; throws `failure` (when set) after recording.
class RecordingSubscriber : public application::setting::SettingChangeSubscriber {
 public:
  struct Notice {
    std::string category;
    nlohmann::json changes;
  };

  explicit RecordingSubscriber(std::string failure = {}) : failure_(std::move(failure)) {}

  void OnSettingChange(const shared::Context&, const std::string& category, const nlohmann::json& changes) override {
    {
      std::lock_guard lock(mu_);
      notices_.push_back({category, changes});
    }
    if (!failure_.empty()) throw shared::errors::Error(failure_);
  }

  std::vector<Notice> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  std::string failure_;
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

// A bot that answers with a fixed name, or refuses tokens it does not know.
class FakeTelegramTester : public application::setting::TelegramConnectionTester {
 public:
  std::string link = "https://t.me/tavok_bot";
  std::string good_token = "123:good";
  std::vector<std::string> tested;

  std::string GetBotLink() override { return link; }
  std::string TestConnection(const std::string& bot_token) override {
    tested.push_back(bot_token);
    if (bot_token != good_token) throw shared::errors::Error("failed to get bot info, token may be invalid");
    return "tavok_bot";
  }
};

}  // namespace tavok::testing
