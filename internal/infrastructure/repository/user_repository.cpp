/*
 * Stores, finds, lists and deletes rows of the users table through SOCI. Reads fill UserModel
 * rows, which mapper_ turns into domain entities; Create writes a whole model, while Update writes
 * the columns the entity reports as changed. Lookups, counts and updates skip soft-deleted rows,
 * but the deletes remove a row whatever its state. Failed logins are counted and locked directly
 * in SQL, without loading an entity, so BeginLoginAttempt and ClearLoginFailures work on the
 * stored values alone.
 */
#include "internal/infrastructure/repository/user_repository.hpp"

#include <soci/soci.h>

#include <utility>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
using persistence::models::UserModel;

using persistence::models::UserColumns;

// Used where a single user is asked for: a row that cannot be mapped is an error, logged with its
// id. GetByIDs instead skips such a row.
domain::user::UserPtr MapUserRow(const persistence::mappers::UserMapperImpl& mapper,
                                 const shared::logger::LoggerPtr& log, const UserModel& row) {
  return errors::WrapErrors(
      "failed to map user", [&] { return mapper.ToEntity(row); },
      shared::logger::OnFailure(log, "failed to map user model to entity", "id", row.ID));
}

}  // namespace

// Column names cannot be bound as parameters, so the requested field is passed on together with
// the list of permitted ones. The default order ends with id, so that users with an equal
// created_at keep one order from page to page.
std::string UserOrderClause(std::string_view order_by, std::string_view order) {
  return OrderClause(order_by, order, kAllowedUserOrderByFields, "created_at DESC, id DESC");
}

UserRepository::UserRepository(std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "UserRepository")) {}

void UserRepository::Create(const shared::Context& ctx, domain::user::User& user) {
  UserModel m = mapper_.ToModel(user);
  m.BeforeCreate();

  // Email uniqueness is left to the insert: a duplicate key on email surfaces as EmailInUseError.
  // Asking ExistsByEmail first would leave a gap in which another request could take the address.
  const unsigned long long new_id = db::Execute(
      "failed to create user",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        db::InsertRow(*conn, UserColumns(), m);
        // Must run on the connection that did the insert, because the database keeps the last
        // generated id per connection.
        return db::LastInsertId(*conn);
      },
      db::Duplicates("email", domain::user::EmailInUseError()),
      shared::logger::OnFailure(log_, "failed to create user in database", "email", m.Email));
  // The id exists only after the insert, so the caller's entity receives it here; the log line
  // below reads it back from the entity.
  errors::WrapErrors(
      "failed to set user ID", [&] { user.SetID(new_id); },
      shared::logger::OnFailure(log_, "failed to set user ID", "id", new_id));
  log_->Info("user created successfully", "id", user.ID(), "email", user.Email().String());
}

// Shared by the lookups on id, sid and email; returns null when no row matches. The column name
// becomes part of the statement text, so callers pass literals and never input. The value is bound
// by reference and must stay alive during the query, which is why the callers first copy it into a
// local.
template <typename Bind>
domain::user::UserPtr UserRepository::GetOne(const shared::Context& ctx, const char* column, const Bind& value,
                                             const char* log_message, const char* log_key) {
  const std::optional<UserModel> row = db::SelectOne(
      "failed to get user",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // The column also names the parameter: "sid" gives "sid = :sid", and the value is bound
        // below under that same name.
        const std::string where = std::string(column) + " = :" + column;
        return db::SelectRows(*conn, UserColumns(),
                              UserColumns().Select(db::NotDeleted(where)) + " ORDER BY id LIMIT 1",
                              soci::use(value, column));
      },
      shared::logger::OnFailure(log_, log_message, log_key, value));
  if (!row) return nullptr;
  return MapUserRow(mapper_, log_, *row);
}

domain::user::UserPtr UserRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  // SOCI picks the binding by C++ type, and uint64_t may be a different type from unsigned long
  // long (unsigned long on 64-bit Linux), hence the copy.
  const unsigned long long value = id;
  return GetOne(ctx, "id", value, "failed to get user by ID", "id");
}

domain::user::UserPtr UserRepository::GetBySID(const shared::Context& ctx, std::string_view sid) {
  const std::string value(sid);
  return GetOne(ctx, "sid", value, "failed to get user by SID", "sid");
}

domain::user::UserPtr UserRepository::GetByEmail(const shared::Context& ctx, std::string_view email) {
  const std::string value(email);
  return GetOne(ctx, "email", value, "failed to get user by email", "email");
}

// The result need not follow the order of ids, since the query has no ORDER BY. An id given twice
// yields one user, and unknown or soft-deleted ids are absent without an error.
std::vector<domain::user::UserPtr> UserRepository::GetByIDs(const shared::Context& ctx,
                                                            const std::vector<std::uint64_t>& ids) {
  // An empty list would produce "id IN ()", which MySQL rejects as a syntax error.
  if (ids.empty()) return {};
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  const std::vector<UserModel> rows = db::SelectRows(
      "failed to get users by IDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // IdList writes numbers only.
        return db::SelectRows(*conn, UserColumns(),
                              UserColumns().Select(db::NotDeleted("id IN (" + db::IdList(keys) + ")")));
      },
      [&](const std::exception_ptr& failure) {
        log_->Error("failed to get users by IDs", "ids", IdsAttribute(keys), "error", failure);
      });

  std::vector<domain::user::UserPtr> users;
  users.reserve(rows.size());
  for (const auto& row : rows) {
    // A mapping failure costs only its own row: it is logged and the loop goes on. A null entity
    // is dropped without a log line.
    if (auto failure = errors::Capture([&] {
          if (auto user = mapper_.ToEntity(row)) users.push_back(std::move(user));
        })) {
      log_->Warn("failed to map user model to entity, skipping", "id", row.ID, "error", failure);
    }
  }
  return users;
}

// The column is compared with the SHA-256 hex of the token, so whatever stores a token must write
// that same form. Only the hash is matched; whether the token has expired is not looked at here.
// Unlike GetOne, a missing row throws UserNotFoundError instead of giving null. The failure log
// carries no token value.
domain::user::UserPtr UserRepository::GetByTokenColumn(const shared::Context& ctx, const char* column,
                                                       std::string_view plain_token, const char* log_message) {
  const std::string hash = shared::utils::SHA256Hex(plain_token);
  const std::optional<UserModel> row = db::SelectOne(
      "failed to get user",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::SelectRows(
            *conn, UserColumns(),
            UserColumns().Select(db::NotDeleted(std::string(column) + " = :hash")) + " ORDER BY id LIMIT 1",
            soci::use(hash, "hash"));
      },
      shared::logger::OnFailure(log_, log_message));
  if (!row) throw domain::user::UserNotFoundError();
  return MapUserRow(mapper_, log_, *row);
}

domain::user::UserPtr UserRepository::GetByVerificationToken(const shared::Context& ctx, std::string_view plain_token) {
  return GetByTokenColumn(ctx, "email_verification_token", plain_token, "failed to get user by verification token");
}

domain::user::UserPtr UserRepository::GetByPasswordResetToken(const shared::Context& ctx,
                                                              std::string_view plain_token) {
  return GetByTokenColumn(ctx, "password_reset_token", plain_token, "failed to get user by reset token");
}

void UserRepository::Update(const shared::Context& ctx, domain::user::User& user) {
  const domain::user::UserChanges changes = user.Changes();
  const unsigned long long id = user.ID();
  // With nothing changed, no statement runs, the version stays as it is and nothing is logged.
  if (changes.Empty()) return;
  const UserModel m = mapper_.ToModel(user);
  // The steps are added to the stored version instead of writing the entity's own number. If the
  // entity was read at version 5 and another request has since raised the row to 7, two steps here
  // give 9.
  const long long steps = changes.version_steps;
  db::Execute(
      "failed to update user",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // Only what this change touched: another request may have changed
        // the other columns since this user was read. No version
        // condition: the last writer of a column wins.
        return db::UpdateColumns(*conn, UserColumns(), m, mapper_.ChangedColumns(changes),
                                 "version = version + :version_steps", db::NotDeleted("id = :id"),
                                 soci::use(steps, "version_steps"), soci::use(id, "id"));
      },
      db::Duplicates("email", domain::user::EmailInUseError()),
      shared::logger::OnFailure(log_, "failed to update user", "id", id));
  // Reached only when the statement succeeded, so a failed update keeps its changes for another
  // try. Without this call, the next Update of the same entity would write these columns and add
  // the version steps again.
  user.ForgetChanges();
  log_->Info("user updated successfully", "id", id);
}

// Counts an attempt and tells whether it may go on. Check and count are one UPDATE, so parallel
// attempts cannot start from the same count. With lock_after 5 and a stored count of 4, 4 + 1 >= 5
// sets locked_until to now + lock_for, yet this attempt still returns true; the next one before
// that time matches no row and returns false. Once the lock has run out, the count is still 5, so
// the next attempt is let through and locks again at once, unless ClearLoginFailures came in
// between.
bool UserRepository::BeginLoginAttempt(const shared::Context& ctx, std::uint64_t id, shared::Instant now,
                                       int lock_after, std::chrono::nanoseconds lock_for) {
  const unsigned long long key = id;
  const std::string at = db::ToDBTime(now);
  const std::string until = db::ToDBTime(now + lock_for);
  const long long threshold = lock_after;
  const long long matched = db::Execute("failed to record login attempt", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // locked_until comes first: MySQL and MariaDB read a column assigned
    // earlier in the same SET with its new value (MariaDB's
    // SIMULTANEOUS_ASSIGNMENT mode with its old one); placed first, it reads
    // the old count in every mode.
    return db::Exec(*conn,
                    "UPDATE users SET locked_until = CASE WHEN failed_login_attempts + 1 >= :threshold "
                    "THEN :until ELSE locked_until END, failed_login_attempts = failed_login_attempts + 1, "
                    "updated_at = :at WHERE " +
                        db::NotDeleted("id = :id AND (locked_until IS NULL OR locked_until <= :now)"),
                    soci::use(threshold, "threshold"), soci::use(until, "until"), soci::use(at, "at"),
                    soci::use(key, "id"), soci::use(at, "now"));
  });
  // False covers a running lock as well as an unknown or soft-deleted user. The count changes in
  // every matched row, so the row is reported even where the server counts only changed rows.
  return matched > 0;
}

// Undoes what BeginLoginAttempt has added up. That method counts before the outcome is known, so
// without this reset successful logins would also move the user towards a lock.
void UserRepository::ClearLoginFailures(const shared::Context& ctx, std::uint64_t id, shared::Instant now) {
  const unsigned long long key = id;
  const std::string at = db::ToDBTime(now);
  db::Execute("failed to clear login failures", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn,
                    "UPDATE users SET failed_login_attempts = 0, locked_until = NULL, updated_at = :at WHERE " +
                        db::NotDeleted("id = :id"),
                    soci::use(at, "at"), soci::use(key, "id"));
  });
}

// Shared by both deletes. The column goes into the statement text and must be a literal, as in
// GetOne. Deleting the same user a second time affects no row and throws UserNotFoundError.
template <typename Bind>
void UserRepository::DeleteWhere(const shared::Context& ctx, const char* column, const Bind& value,
                                 const char* log_key) {
  const long long removed = db::Execute(
      "failed to delete user",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // For good, soft-deleted or not.
        return db::Exec(*conn, std::string("DELETE FROM users WHERE ") + column + " = :value", soci::use(value));
      },
      shared::logger::OnFailure(log_, "failed to delete user", log_key, value));
  if (removed == 0) throw domain::user::UserNotFoundError();
  log_->Info("user deleted successfully", log_key, value);
}

void UserRepository::Delete(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long value = id;
  DeleteWhere(ctx, "id", value, "id");
}

void UserRepository::DeleteBySID(const shared::Context& ctx, std::string_view sid) {
  const std::string value(sid);
  DeleteWhere(ctx, "sid", value, "sid");
}

domain::user::ListResult UserRepository::List(const shared::Context& ctx, const domain::user::ListFilter& filter) {
  // Conditions and their values; the values reach the statement only as
  // bound parameters.
  std::string where = std::string(db::kNotDeleted);
  // These locals are bound by reference and have to live until both the count and the page query
  // have run.
  const std::string email_pattern = ContainsPattern(filter.Email);
  const std::string name_pattern = ContainsPattern(filter.Name);
  const std::string status = filter.Status;
  const std::string role = filter.Role;
  // An empty filter field adds no condition. Email and Role alone give the not-deleted condition,
  // then "AND email LIKE :email ESCAPE '!'", then "AND role = :role".
  if (!filter.Email.empty()) where += " AND email LIKE :email ESCAPE '!'";
  if (!filter.Name.empty()) where += " AND name LIKE :name ESCAPE '!'";
  if (!filter.Status.empty()) where += " AND status = :status";
  if (!filter.Role.empty()) where += " AND role = :role";

  // Repeats the tests above one for one: a parameter without a value, or a value without its
  // parameter, would make the statement fail. Count and page query both use it, so Total refers to
  // the same conditions the page is cut from.
  auto bind_filters = [&](soci::statement& st) {
    if (!filter.Email.empty()) st.exchange(soci::use(email_pattern, "email"));
    if (!filter.Name.empty()) st.exchange(soci::use(name_pattern, "name"));
    if (!filter.Status.empty()) st.exchange(soci::use(status, "status"));
    if (!filter.Role.empty()) st.exchange(soci::use(role, "role"));
  };

  domain::user::ListResult result;
  // Declared outside the lambdas because the count fills it and the page query uses it again; the
  // count therefore has to come first.
  db::Conn conn;
  result.Total = db::SelectRows(
      "failed to count users",
      [&] {
        conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::CountRows(*conn, UserColumns().Table(), where, bind_filters);
      },
      shared::logger::OnFailure(log_, "failed to count users"));

  // A page size of zero or less becomes LIMIT 0: no users, but Total is still filled. Casting a
  // negative size directly would turn it into a huge limit.
  const unsigned long long limit = filter.PageSize > 0 ? static_cast<unsigned long long>(filter.PageSize) : 0;
  const unsigned long long offset = PageOffset(filter.Page, filter.PageSize);
  const std::vector<UserModel> rows = db::SelectRows(
      "failed to list users",
      [&] {
        return db::SelectRowsBound(*conn, UserColumns(),
                                   UserColumns().Select(where) + " ORDER BY " +
                                       UserOrderClause(filter.OrderBy, filter.Order) + " LIMIT :limit OFFSET :offset",
                                   [&](soci::statement& st) {
                                     bind_filters(st);
                                     st.exchange(soci::use(limit, "limit"));
                                     st.exchange(soci::use(offset, "offset"));
                                   });
      },
      shared::logger::OnFailure(log_, "failed to list users"));

  // An error from the mapper fails the whole list here, whereas GetByIDs leaves out just the
  // affected row.
  result.Users = errors::WrapErrors(
      "failed to map users", [&] { return mapper_.ToEntities(rows); },
      shared::logger::OnFailure(log_, "failed to map user models to entities"));
  return result;
}

// A soft-deleted user counts as absent. COUNT(*) gives one row even when nothing matches, so count
// is set in either case.
bool UserRepository::Exists(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long value = id;
  return db::SelectRows(
      "failed to check existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        long long count = 0;
        *conn << "SELECT COUNT(*) FROM users WHERE " + db::NotDeleted("id = :id"), soci::use(value), soci::into(count);
        return count > 0;
      },
      shared::logger::OnFailure(log_, "failed to check user existence", "id", value));
}

// False is no promise for a later Create, because another request may insert the address in the
// meantime; the duplicate check made by the insert decides.
bool UserRepository::ExistsByEmail(const shared::Context& ctx, std::string_view email) {
  const std::string value(email);
  return db::SelectRows(
      "failed to check existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        long long count = 0;
        *conn << "SELECT COUNT(*) FROM users WHERE " + db::NotDeleted("email = :email"), soci::use(value),
            soci::into(count);
        return count > 0;
      },
      shared::logger::OnFailure(log_, "failed to check user existence by email", "email", value));
}

}  // namespace tavok::infrastructure::repository
