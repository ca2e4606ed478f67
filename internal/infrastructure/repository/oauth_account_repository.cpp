#include "internal/infrastructure/repository/oauth_account_repository.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>

#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using domain::user::OAuthAccount;

constexpr const char* kAccountColumns =
    "id, user_id, provider, provider_user_id, provider_email, provider_username, provider_avatar_url, "
    "raw_user_info, last_login_at, login_count, created_at, updated_at";

struct AccountRow {
  unsigned long long id = 0, user_id = 0, login_count = 0;
  std::string provider, provider_user_id, provider_email, provider_username, provider_avatar_url, raw_user_info,
      last_login_at, created_at, updated_at;
  soci::indicator raw_user_info_ind = soci::i_null, last_login_at_ind = soci::i_null;

  void Bind(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(provider));
    st.exchange(soci::into(provider_user_id));
    st.exchange(soci::into(provider_email));
    st.exchange(soci::into(provider_username));
    st.exchange(soci::into(provider_avatar_url));
    st.exchange(soci::into(raw_user_info, raw_user_info_ind));
    st.exchange(soci::into(last_login_at, last_login_at_ind));
    st.exchange(soci::into(login_count));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
  }

  OAuthAccount Record() const {
    OAuthAccount a;
    a.ID = id;
    a.UserID = user_id;
    a.Provider = provider;
    a.ProviderUserID = provider_user_id;
    a.ProviderEmail = provider_email;
    a.ProviderUsername = provider_username;
    a.ProviderAvatarURL = provider_avatar_url;
    a.RawUserInfo = db::TextFrom(raw_user_info, raw_user_info_ind);
    a.LastLoginAt = db::FromDBTime(last_login_at, last_login_at_ind);
    a.LoginCount = login_count;
    a.CreatedAt = db::FromDBTime(created_at);
    a.UpdatedAt = db::FromDBTime(updated_at);
    return a;
  }
};

template <typename... Uses>
std::vector<OAuthAccount> SelectAccounts(const shared::Context& ctx, const std::shared_ptr<db::Database>& database,
                                         const std::string& where, Uses&&... uses) {
  db::Conn conn = db::SessionFor(ctx, database, db::Tx::Own);
  AccountRow row;
  soci::statement st(*conn);
  row.Bind(st);
  (st.exchange(std::forward<Uses>(uses)), ...);
  st.alloc();
  st.prepare(std::string("SELECT ") + kAccountColumns + " FROM oauth_accounts WHERE " + where);
  st.define_and_bind();
  st.execute();
  std::vector<OAuthAccount> out;
  while (st.fetch()) out.push_back(row.Record());
  return out;
}

[[noreturn]] void ThrowNotFound() { throw errors::NewNotFoundError("oauth account not found"); }

// The columns an insert and an update write, bound from one account.
struct AccountValues {
  unsigned long long user_id, login_count;
  db::NullableText raw_user_info, last_login_at;
  std::string created_at, updated_at;

  explicit AccountValues(const OAuthAccount& a)
      : user_id(a.UserID),
        login_count(a.LoginCount),
        raw_user_info(db::TextOrNull(a.RawUserInfo)),
        last_login_at(db::DBTimeOrNull(a.LastLoginAt)),
        created_at(db::ToDBTime(a.CreatedAt)),
        updated_at(db::ToDBTime(a.UpdatedAt)) {}
};

}  // namespace

OAuthAccountRepository::OAuthAccountRepository(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

void OAuthAccountRepository::Create(const shared::Context& ctx, OAuthAccount& account) {
  unsigned long long new_id = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    AccountValues v(account);
    db::Exec(*conn,
             "INSERT INTO oauth_accounts (user_id, provider, provider_user_id, provider_email, provider_username, "
             "provider_avatar_url, raw_user_info, last_login_at, login_count, created_at, updated_at) VALUES "
             "(:user_id, :provider, :provider_user_id, :provider_email, :provider_username, :provider_avatar_url, "
             ":raw_user_info, :last_login_at, :login_count, :created_at, :updated_at)",
             soci::use(v.user_id), soci::use(account.Provider), soci::use(account.ProviderUserID),
             soci::use(account.ProviderEmail), soci::use(account.ProviderUsername),
             soci::use(account.ProviderAvatarURL), soci::use(v.raw_user_info.value, v.raw_user_info.ind),
             soci::use(v.last_login_at.value, v.last_login_at.ind), soci::use(v.login_count), soci::use(v.created_at),
             soci::use(v.updated_at));
    new_id = db::LastInsertId(*conn);
  } catch (...) {
    db::Wrap("failed to create oauth account");
  }
  account.ID = new_id;
}

OAuthAccount OAuthAccountRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  std::vector<OAuthAccount> rows;
  try {
    rows = SelectAccounts(ctx, db_, "id = :id", soci::use(key));
  } catch (...) {
    db::Wrap("failed to get oauth account by ID");
  }
  if (rows.empty()) ThrowNotFound();
  return std::move(rows.front());
}

std::optional<OAuthAccount> OAuthAccountRepository::GetByProviderAndUserID(const shared::Context& ctx,
                                                                           std::string_view provider,
                                                                           std::string_view provider_user_id) {
  const std::string p(provider);
  const std::string u(provider_user_id);
  std::vector<OAuthAccount> rows;
  try {
    rows = SelectAccounts(ctx, db_, "provider = :provider AND provider_user_id = :provider_user_id LIMIT 1",
                          soci::use(p), soci::use(u));
  } catch (...) {
    db::Wrap("failed to get oauth account");
  }
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<OAuthAccount> OAuthAccountRepository::GetByUserID(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  try {
    return SelectAccounts(ctx, db_, "user_id = :user_id ORDER BY id", soci::use(key));
  } catch (...) {
    db::Wrap("failed to get oauth accounts by user ID");
  }
}

void OAuthAccountRepository::Update(const shared::Context& ctx, const OAuthAccount& account) {
  long long matched = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    AccountValues v(account);
    const unsigned long long id = account.ID;
    // Matched rows, not changed ones: writing the stored values again still
    // finds the account.
    matched = db::Exec(*conn,
                       "UPDATE oauth_accounts SET user_id = :user_id, provider = :provider, provider_user_id = "
                       ":provider_user_id, provider_email = :provider_email, provider_username = "
                       ":provider_username, provider_avatar_url = :provider_avatar_url, raw_user_info = "
                       ":raw_user_info, last_login_at = :last_login_at, login_count = :login_count, created_at = "
                       ":created_at, updated_at = :updated_at WHERE id = :id",
                       soci::use(v.user_id), soci::use(account.Provider), soci::use(account.ProviderUserID),
                       soci::use(account.ProviderEmail), soci::use(account.ProviderUsername),
                       soci::use(account.ProviderAvatarURL), soci::use(v.raw_user_info.value, v.raw_user_info.ind),
                       soci::use(v.last_login_at.value, v.last_login_at.ind), soci::use(v.login_count),
                       soci::use(v.created_at), soci::use(v.updated_at), soci::use(id));
  } catch (...) {
    db::Wrap("failed to update oauth account");
  }
  if (matched == 0) ThrowNotFound();
}

void OAuthAccountRepository::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  long long removed = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    removed = db::Exec(*conn, "DELETE FROM oauth_accounts WHERE id = :id", soci::use(key));
  } catch (...) {
    db::Wrap("failed to delete oauth account");
  }
  if (removed == 0) ThrowNotFound();
}

}  // namespace tavok::infrastructure::repository
