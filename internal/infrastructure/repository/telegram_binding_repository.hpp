/*
 * Declares the MySQL-backed stores for user and administrator Telegram bindings, two classes with
 * the same shape over separate tables. A binding is created, looked up by one of its ids, and has
 * its preferences saved through Update. Periodic messages use a pair of calls: a Find method
 * returns the bindings due before a cut, and the matching Record method stores the time so that
 * they drop out of the next search. The classes keep no binding in memory, so each lookup reads
 * the table.
 */
#pragma once

#include <memory>

#include "internal/domain/telegram/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
// Declared but not defined here, which is enough for a shared_ptr member and keeps the database
// header out of files that include this one.
class Database;
}

namespace tavok::infrastructure::repository {

// telegram_bindings. Every operation takes its own pooled session (no
// binding write belongs to a larger transaction); missing rows read as
// nothing, and Update and Delete of a missing row throw BindingNotFoundError.
// Update writes the preferences and the user name; the reminder times are
// written only by the Record operations, so that a preference saved while
// a reminder run goes on and the run's record both stand.
class TelegramBindingRepositoryImpl : public domain::telegram::TelegramBindingRepository {
 public:
  TelegramBindingRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  // Writes the generated id back into binding. Throws AlreadyBoundError if the user has a binding
  // and TelegramAlreadyUsedError if the account is bound; the entity's id is then left as it was.
  void Create(const shared::Context& ctx, domain::telegram::TelegramBinding& binding) override;
  std::optional<domain::telegram::TelegramBinding> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::telegram::TelegramBinding> GetBySID(const shared::Context& ctx, std::string_view sid) override;
  std::optional<domain::telegram::TelegramBinding> GetByUserID(const shared::Context& ctx,
                                                               std::uint64_t user_id) override;
  std::optional<domain::telegram::TelegramBinding> GetByTelegramUserID(const shared::Context& ctx,
                                                                       std::int64_t telegram_user_id) override;
  void Update(const shared::Context& ctx, const domain::telegram::TelegramBinding& binding) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  // Returns bindings with the reminder on whose last one is missing or strictly before cut,
  // ordered by id. It marks nothing; the caller has to follow with RecordExpiringNotification.
  std::vector<domain::telegram::TelegramBinding> FindBindingsForExpiringNotification(const shared::Context& ctx,
                                                                                     shared::Instant cut) override;
  std::vector<domain::telegram::TelegramBinding> FindBindingsForTrafficNotification(const shared::Context& ctx,
                                                                                    shared::Instant cut) override;
  // Also sets updated_at. An id without a row is passed over without an error, in contrast to
  // Update and Delete.
  void RecordExpiringNotification(const shared::Context& ctx, std::uint64_t id, shared::Instant at) override;
  void RecordTrafficNotification(const shared::Context& ctx, std::uint64_t id, shared::Instant at) override;
  // The ids come in the order the bindings were numbered, whatever their preferences are.
  std::vector<std::uint64_t> GetUserIDsWithBinding(const shared::Context& ctx) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

// admin_telegram_bindings, with the same conventions and the administrator
// errors.
class AdminTelegramBindingRepositoryImpl : public domain::telegram::AdminTelegramBindingRepository {
 public:
  AdminTelegramBindingRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  // Conflicts are thrown as AdminAlreadyBoundError and AdminTelegramAlreadyUsedError.
  void Create(const shared::Context& ctx, domain::telegram::AdminTelegramBinding& binding) override;
  std::optional<domain::telegram::AdminTelegramBinding> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  std::optional<domain::telegram::AdminTelegramBinding> GetBySID(const shared::Context& ctx,
                                                                 std::string_view sid) override;
  std::optional<domain::telegram::AdminTelegramBinding> GetByUserID(const shared::Context& ctx,
                                                                    std::uint64_t user_id) override;
  std::optional<domain::telegram::AdminTelegramBinding> GetByTelegramUserID(const shared::Context& ctx,
                                                                            std::int64_t telegram_user_id) override;
  void Update(const shared::Context& ctx, const domain::telegram::AdminTelegramBinding& binding) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  std::vector<domain::telegram::AdminTelegramBinding> GetAll(const shared::Context& ctx) override;
  // Depends on the preference flag alone, not on any time, and an offline kind and its online kind
  // give the same recipients.
  std::vector<domain::telegram::AdminTelegramBinding> FindRecipients(const shared::Context& ctx,
                                                                     domain::telegram::AdminAlertKind kind) override;
  // Same rule as for the user reminders: flag on, and last summary missing or strictly before cut.
  std::vector<domain::telegram::AdminTelegramBinding> FindBindingsForDailySummary(const shared::Context& ctx,
                                                                                  shared::Instant cut) override;
  std::vector<domain::telegram::AdminTelegramBinding> FindBindingsForWeeklySummary(const shared::Context& ctx,
                                                                                   shared::Instant cut) override;
  // The daily and the weekly time are separate, so recording one does not delay the other.
  void RecordDailySummary(const shared::Context& ctx, std::uint64_t id, shared::Instant at) override;
  void RecordWeeklySummary(const shared::Context& ctx, std::uint64_t id, shared::Instant at) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
