// The settings store and the settings writes against the real MariaDB.
#include "internal/infrastructure/repository/system_setting_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/setting/services/setting_provider.hpp"
#include "internal/application/setting/usecases/update_settings_use_case.hpp"
#include "internal/domain/setting/errors.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/setting_fakes.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using domain::setting::NewSystemSetting;
using domain::setting::SystemSetting;
using domain::setting::ValueType;

const shared::Context kSettingsCtx = shared::Context::Background();

// Holds one database and one repository per test. GoogleTest builds a new fixture object for each
// TEST_F, so no rows carry over from one test to the next and row counts can be exact.
class SystemSettingRepositoryTest : public ::testing::Test {
 protected:
  // The order matters: the repository is built from store_->DB(), so store_ has to exist first.
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("settings");
    repo_ = std::make_shared<SystemSettingRepository>(store_->DB(), testing::QuietLogger());
  }

  // Reads the pair first and falls back to a new string setting, so a second Write of the same
  // pair changes the stored setting instead of starting from a blank one. The returned copy is the
  // object that went through Upsert, so it carries the id the repository put there. The user id
  // recorded for the change is 9.
  SystemSetting Write(const std::string& category, const std::string& key, const std::string& value) {
    SystemSetting s =
        repo_->GetByKey(kSettingsCtx, category, key).value_or(NewSystemSetting(category, key, ValueType::String(), ""));
    s.SetStringValue(value, 9);
    repo_->Upsert(kSettingsCtx, s);
    return s;
  }

  // Counts with plain SQL over the whole table, past the repository, so a duplicate row shows up
  // here even if GetByKey would return only one of them.
  long long Rows() {
    shared::db::Conn conn = store_->DB()->Acquire(kSettingsCtx);
    long long n = 0;
    *conn << "SELECT COUNT(*) FROM system_settings", soci::into(n);
    return n;
  }

  // Members are destroyed in reverse order, so the fixture lets go of repo_ before store_, which
  // owns the database it was built on.
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<SystemSettingRepository> repo_;
};

TEST_F(SystemSettingRepositoryTest, UpsertKeepsOneRowPerKeyWithTheLastValue) {
  // Time moves only when the test advances it, so the five seconds between the two writes are
  // exact and creation time can be told apart from update time. The start has nine fractional
  // digits, so the checks below also compare the sub-second part of a stored time with the one in
  // memory.
  testing::ManualClock clock(shared::utils::ParseRFC3339("2026-05-01T08:00:00.123456789Z"));
  SystemSetting first = Write("general", "site_name", "one");
  ASSERT_NE(first.ID(), 0u);

  // A second setting object for the same pair, as a concurrent writer
  // would make: the row keeps its id, sid and creation time.
  clock.Advance(std::chrono::seconds(5));
  SystemSetting other = NewSystemSetting("general", "site_name", ValueType::String(), "renamed");
  other.SetStringValue("two", 10);
  // Two changes are made before a single Upsert. Only "three" reaches the database, so "two" must
  // not be found there.
  other.SetStringValue("three", 10);
  repo_->Upsert(kSettingsCtx, other);
  // The second object was built without reading the row, so it can only have this id because
  // Upsert wrote the id of the existing row back into it.
  EXPECT_EQ(other.ID(), first.ID());

  EXPECT_EQ(Rows(), 1);
  const auto stored = repo_->GetByKey(kSettingsCtx, "general", "site_name");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID(), first.ID());
  EXPECT_EQ(stored->SID(), first.SID());
  EXPECT_EQ(stored->Value(), "three");
  EXPECT_EQ(stored->Version(), 3);
  EXPECT_EQ(stored->UpdatedBy(), 10u);
  EXPECT_EQ(stored->Description(), "renamed");
  EXPECT_EQ(stored->CreatedAt(), first.CreatedAt());
  EXPECT_EQ(stored->UpdatedAt(), other.UpdatedAt());
}

// The rows are written out of order, so a read in insertion order would fail. The pairs
// "general.a" and "general.A" differ only in case: a comparison that ignores case would merge them
// into one row or return the wrong value.
TEST_F(SystemSettingRepositoryTest, ReadsAreOrderedAndKeysAreExact) {
  Write("telegram", "webhook_url", "u");
  Write("general", "b", "2");
  Write("telegram", "bot_token", "t");
  Write("general", "a", "1");
  Write("general", "A", "upper");

  auto keys = [](const std::vector<SystemSetting>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.Category() + "." + s.Key());
    return out;
  };
  // The order is by category and then by key, with upper case before lower case as in byte order:
  // "A" comes before "a", and "a" before "b".
  EXPECT_EQ(
      keys(repo_->GetAll(kSettingsCtx)),
      (std::vector<std::string>{"general.A", "general.a", "general.b", "telegram.bot_token", "telegram.webhook_url"}));
  EXPECT_EQ(keys(repo_->GetByCategory(kSettingsCtx, "telegram")),
            (std::vector<std::string>{"telegram.bot_token", "telegram.webhook_url"}));
  EXPECT_TRUE(repo_->GetByCategory(kSettingsCtx, "nothing").empty());
  EXPECT_EQ(repo_->GetByKey(kSettingsCtx, "general", "A")->Value(), "upper");
  // The case must match in both halves of the pair: first the category differs from the stored
  // one, then the key.
  EXPECT_FALSE(repo_->GetByKey(kSettingsCtx, "Telegram", "bot_token"));
  EXPECT_FALSE(repo_->GetByKey(kSettingsCtx, "telegram", "BOT_TOKEN"));
}

TEST_F(SystemSettingRepositoryTest, DeleteRemovesForGoodAndReportsAMissingPair) {
  Write("general", "a", "1");
  repo_->Delete(kSettingsCtx, "general", "a");
  EXPECT_FALSE(repo_->GetByKey(kSettingsCtx, "general", "a"));
  try {
    repo_->Delete(kSettingsCtx, "general", "a");
    // Reached only if the second Delete returns normally. An exception of another type is not
    // caught below and fails the test as well.
    ADD_FAILURE() << "deleted twice";
  } catch (const domain::setting::SettingNotFoundError& e) {
    EXPECT_STREQ(e.what(), "setting not found");
  }
}

// Three keys are sent in one update and the last one is refused. The test then checks that the two
// earlier writes are undone and the subscriber heard nothing, and that a valid update afterwards
// goes through with one notice.
TEST_F(SystemSettingRepositoryTest, AFailingKeyRollsBackTheWholeWriteAndSendsNoNotice) {
  Write("general", "b_text", "7");
  SystemSetting count = NewSystemSetting("general", "z_count", ValueType::Int(), "");
  // Stores an integer setting, so that the text "eight" sent later has the wrong type for this
  // key.
  count.SetIntValue(7, 9);
  repo_->Upsert(kSettingsCtx, count);

  auto provider = std::make_shared<application::setting::SettingProvider>(repo_, shared::config::TelegramConfig{}, "",
                                                                          testing::QuietLogger());
  auto subscriber = std::make_shared<testing::RecordingSubscriber>();
  provider->Subscribe(subscriber);
  auto transactions = shared::db::NewTransactionManager(store_->DB());
  // The use case gets its transaction as a callable. The lambda holds its own shared_ptr to the
  // manager, and the repository calls made inside fn have to join that transaction for the
  // rollback to reach them.
  application::setting::UpdateSettingsUseCase update(
      repo_, provider,
      [transactions](const shared::Context& ctx, const auto& fn) { transactions->RunInTransaction(ctx, fn); },
      testing::QuietLogger());

  // Keys are written in key order: "a_new" and "b_text" are written, then
  // "z_count" refuses a text.
  const auto values = nlohmann::json::parse(R"({"a_new": "x", "b_text": "8", "z_count": "eight"})");
  EXPECT_EQ(testing::Outcome([&] { update.UpdateCategorySettings(kSettingsCtx, "general", values, 1); }),
            "400 invalid value type");
  // "a_new" was inserted and "b_text" changed to 8 before the failure, so a missing key and the
  // old value 7 show that both an insert and an update were rolled back.
  EXPECT_FALSE(repo_->GetByKey(kSettingsCtx, "general", "a_new"));
  EXPECT_EQ(repo_->GetByKey(kSettingsCtx, "general", "b_text")->Value(), "7");
  EXPECT_EQ(repo_->GetByKey(kSettingsCtx, "general", "z_count")->Value(), "7");
  EXPECT_TRUE(subscriber->Notices().empty());

  const auto good = nlohmann::json::parse(R"({"a_new": "x", "z_count": 8})");
  update.UpdateCategorySettings(kSettingsCtx, "general", good, 1);
  EXPECT_EQ(repo_->GetByKey(kSettingsCtx, "general", "z_count")->Value(), "8");
  // The size is asserted before the element is read. Both keys of the update arrive in a single
  // notice, and the refused update before it added none.
  ASSERT_EQ(subscriber->Notices().size(), 1u);
  EXPECT_EQ(subscriber->Notices()[0].changes, good);
}

}  // namespace
}  // namespace tavok::infrastructure::repository
