#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/domain/telegram/telegram_binding.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::telegram {

using ::tavok::shared::Context;

// Storage of the user bindings. Single-row reads return nothing when no
// row matches; failures throw. Create refuses a second binding of a user
// with AlreadyBoundError and of a Telegram account with
// TelegramAlreadyUsedError (the unique indexes decide races).
class TelegramBindingRepository {
 public:
  virtual ~TelegramBindingRepository() = default;

  virtual void Create(const Context& ctx, TelegramBinding& binding) = 0;
  virtual std::optional<TelegramBinding> GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<TelegramBinding> GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual std::optional<TelegramBinding> GetByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  virtual std::optional<TelegramBinding> GetByTelegramUserID(const Context& ctx, std::int64_t telegram_user_id) = 0;
  // Writes the preferences and the user name (not the reminder times);
  // BindingNotFoundError when the row is gone.
  virtual void Update(const Context& ctx, const TelegramBinding& binding) = 0;
  // BindingNotFoundError when no row was removed.
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  // Bindings with the reminder kind on and no reminder of it at or after
  // `cut`, in id order.
  virtual std::vector<TelegramBinding> FindBindingsForExpiringNotification(const Context& ctx, Instant cut) = 0;
  virtual std::vector<TelegramBinding> FindBindingsForTrafficNotification(const Context& ctx, Instant cut) = 0;
  // Writes only the reminder's time (and updated_at), so that preferences
  // saved meanwhile stand.
  virtual void RecordExpiringNotification(const Context& ctx, std::uint64_t id, Instant at) = 0;
  virtual void RecordTrafficNotification(const Context& ctx, std::uint64_t id, Instant at) = 0;
  virtual std::vector<std::uint64_t> GetUserIDsWithBinding(const Context& ctx) = 0;
};

// Which administrator alert a recipient query serves.
enum class AdminAlertKind { NodeOffline, NodeOnline, AgentOffline, AgentOnline, NewUser, PaymentSuccess };

// Storage of the administrator bindings; the same conventions, with the
// administrator errors.
class AdminTelegramBindingRepository {
 public:
  virtual ~AdminTelegramBindingRepository() = default;

  virtual void Create(const Context& ctx, AdminTelegramBinding& binding) = 0;
  virtual std::optional<AdminTelegramBinding> GetByID(const Context& ctx, std::uint64_t id) = 0;
  virtual std::optional<AdminTelegramBinding> GetBySID(const Context& ctx, std::string_view sid) = 0;
  virtual std::optional<AdminTelegramBinding> GetByUserID(const Context& ctx, std::uint64_t user_id) = 0;
  virtual std::optional<AdminTelegramBinding> GetByTelegramUserID(const Context& ctx,
                                                                  std::int64_t telegram_user_id) = 0;
  virtual void Update(const Context& ctx, const AdminTelegramBinding& binding) = 0;
  virtual void Delete(const Context& ctx, std::uint64_t id) = 0;
  virtual std::vector<AdminTelegramBinding> GetAll(const Context& ctx) = 0;
  // Recipients of one kind of alert: node online alerts follow the node
  // offline switch, agent online alerts the agent offline switch.
  virtual std::vector<AdminTelegramBinding> FindRecipients(const Context& ctx, AdminAlertKind kind) = 0;
  // Summary switched on and none recorded at or after `cut`.
  virtual std::vector<AdminTelegramBinding> FindBindingsForDailySummary(const Context& ctx, Instant cut) = 0;
  virtual std::vector<AdminTelegramBinding> FindBindingsForWeeklySummary(const Context& ctx, Instant cut) = 0;
  virtual void RecordDailySummary(const Context& ctx, std::uint64_t id, Instant at) = 0;
  virtual void RecordWeeklySummary(const Context& ctx, std::uint64_t id, Instant at) = 0;
};

}  // namespace tavok::domain::telegram
