/*
 * Puts wrappers around SOCI's MySQL backend at three levels: the session, its statements and the
 * single-value into() targets. A session made by the factory hands out wrapped statements, and
 * those hand out wrapped into() objects; the work itself is forwarded to the inner backend.
 * Executing a statement first asks the session whether its context is done, then times the inner
 * call and reports the outcome to the session, which logs it and keeps the broken and lost flags.
 * Driver errors caught here leave as DatabaseError, and they are observed before that conversion
 * because the flags and the log text are derived from the original exception.
 */
#include "internal/shared/db/instrumented_session.hpp"

#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/statement_log.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::shared::db::detail {

namespace {

using Clock = std::chrono::steady_clock;
using soci::details::statement_backend;

// The values and lengths of the row the statement stands on. The MySQL
// backend's own text into() seeks the row and asks for its lengths once per
// column, and asking for the lengths walks every column of the row: a wide
// row cost the square of its width. Text columns read from here take them
// once per row.
struct CurrentRow {
  // Zero means no row was read yet. The statement's own counter also starts at zero, so Row()
  // yields null pointers until an execute or fetch has moved it.
  std::uint64_t cursor = 0;  // the statement's cursor these were read at
  // Both pointers lead into memory of the statement's MySQL result, so they are not freed here and
  // must not be used once that result is gone.
  MYSQL_ROW values = nullptr;
  unsigned long* lengths = nullptr;
};

// Owns the MySQL statement but only refers to the session, which therefore has to outlive it.
// Calls without a body of their own go straight to the inner statement.
class InstrumentedStatement : public statement_backend {
 public:
  InstrumentedStatement(std::unique_ptr<statement_backend> inner, InstrumentedSession& session)
      : inner_(std::move(inner)), session_(session) {}

  // The row the last execute or fetch moved to, read once however many
  // columns are taken from it.
  const CurrentRow& Row() {
    // The first execute moves cursor_ to 1 while row_.cursor is still 0, so the first text column
    // reads the row; the next columns find 1 on both sides and reuse it. A fetch then makes it 2
    // and forces a new read.
    if (row_.cursor != cursor_) {
      auto& mysql = static_cast<soci::mysql_statement_backend&>(*inner_);
      // The order matters: the seek puts the result on the current row, mysql_fetch_row returns
      // that row and moves on, and mysql_fetch_lengths describes the row fetched last.
      mysql_row_seek(mysql.result_, mysql.resultRowOffsets_[static_cast<std::size_t>(mysql.currentRow_)]);
      row_.values = mysql_fetch_row(mysql.result_);
      row_.lengths = mysql_fetch_lengths(mysql.result_);
      row_.cursor = cursor_;
    }
    return row_;
  }

  void alloc() override { inner_->alloc(); }
  void clean_up() override { inner_->clean_up(); }
  void prepare(const std::string& query, soci::details::statement_type type) override {
    // Kept for the log. This is the text before values are bound, so it holds the parameter names
    // and not their values.
    query_ = query;
    inner_->prepare(query, type);
  }

  exec_fetch_result execute(int number) override {
    // Moved before anything can throw, so that even a refused or failed execution invalidates the
    // row read earlier.
    ++cursor_;
    // Stands outside the try block: a statement refused for its context never reached the server,
    // so it is neither logged nor held against the connection.
    session_.CheckContext();
    const auto start = Clock::now();
    exec_fetch_result result;
    try {
      result = inner_->execute(number);
    } catch (const std::exception& e) {
      // Observe needs the driver's own exception, so it comes before the rethrow. RethrowRedacted
      // does not return, hence result is set whenever the code after the catch runs.
      session_.Observe(query_, Clock::now() - start, &e);
      RethrowRedacted();
    }
    session_.Observe(query_, Clock::now() - start, nullptr);
    return result;
  }

  // Does not check the context or write to the log: rows of a statement that was let through can
  // still be read after the deadline. Only a lost connection is recorded.
  exec_fetch_result fetch(int number) override {
    ++cursor_;
    try {
      return inner_->fetch(number);
    } catch (const std::exception& e) {
      session_.NoteError(e);
      RethrowRedacted();
    }
  }
  long long get_affected_rows() override { return inner_->get_affected_rows(); }
  int get_number_of_rows() override { return inner_->get_number_of_rows(); }
  std::string get_parameter_name(int index) const override { return inner_->get_parameter_name(index); }
  std::string rewrite_for_procedure_call(const std::string& query) override {
    return inner_->rewrite_for_procedure_call(query);
  }
  int prepare_for_describe() override { return inner_->prepare_for_describe(); }
  void describe_column(int column, soci::data_type& type, std::string& name) override {
    inner_->describe_column(column, type, name);
  }
  soci::details::standard_into_type_backend* make_into_type_backend() override;
  soci::details::standard_use_type_backend* make_use_type_backend() override { return inner_->make_use_type_backend(); }
  soci::details::vector_into_type_backend* make_vector_into_type_backend() override {
    return inner_->make_vector_into_type_backend();
  }
  soci::details::vector_use_type_backend* make_vector_use_type_backend() override {
    return inner_->make_vector_use_type_backend();
  }

 private:
  std::unique_ptr<statement_backend> inner_;
  InstrumentedSession& session_;
  std::string query_;
  // Moves with every execute and fetch, so a row read before is never
  // taken for the current one.
  std::uint64_t cursor_ = 0;
  CurrentRow row_;
};

// The MySQL backend's single-value into(): a text value is taken from the
// statement's current row (the same bytes, the same NULL handling); every
// other kind goes through the backend as before.
class RowInto : public soci::details::standard_into_type_backend {
 public:
  // The inner object must come from the MySQL statement wrapped by this same statement, since the
  // column position of one is used to index the row of the other.
  RowInto(std::unique_ptr<soci::mysql_standard_into_type_backend> inner, InstrumentedStatement& statement)
      : inner_(std::move(inner)), statement_(statement) {}

  void define_by_pos(int& position, void* data, soci::details::exchange_type type) override {
    inner_->define_by_pos(position, data, type);
  }
  void pre_exec(int num) override { inner_->pre_exec(num); }
  void pre_fetch() override { inner_->pre_fetch(); }
  void post_fetch(bool got_data, bool called_from_fetch, soci::indicator* ind) override {
    // Without data there is no current row to read, and kinds other than std::string need the
    // backend's own conversion.
    if (!got_data || inner_->type_ != soci::details::x_stdstring) {
      inner_->post_fetch(got_data, called_from_fetch, ind);
      return;
    }
    const CurrentRow& row = statement_.Row();
    // SOCI counts columns from 1 and the row array from 0, so position 1 reads values[0].
    const auto pos = static_cast<std::size_t>(inner_->position_ - 1);
    const char* value = row.values[pos];
    // A null pointer is SQL NULL, whereas an empty text is a non-null pointer with length 0. On
    // NULL the target string keeps its old content, and the caller has only the indicator to tell.
    if (value == nullptr) {
      if (ind == nullptr) throw soci::soci_error("Null value fetched and no indicator defined.");
      *ind = soci::i_null;
      return;
    }
    if (ind != nullptr) *ind = soci::i_ok;
    // Assigned with its length, because a value may contain zero bytes that would end a C string
    // early.
    static_cast<std::string*>(inner_->data_)->assign(value, row.lengths[pos]);
  }
  void clean_up() override { inner_->clean_up(); }

 private:
  std::unique_ptr<soci::mysql_standard_into_type_backend> inner_;
  InstrumentedStatement& statement_;
};

soci::details::standard_into_type_backend* InstrumentedStatement::make_into_type_backend() {
  // The downcast is unchecked and relies on inner_ being the MySQL statement backend. SOCI takes
  // ownership of the returned pointer.
  std::unique_ptr<soci::mysql_standard_into_type_backend> inner(
      static_cast<soci::mysql_standard_into_type_backend*>(inner_->make_into_type_backend()));
  return new RowInto(std::move(inner), *this);
}

}  // namespace

// An error that is not the MySQL driver's counts as not lost. Numbers outside the list are left to
// SOCI's own error category.
bool IsConnectionLost(const std::exception& error) {
  const auto* mysql_error = dynamic_cast<const soci::mysql_soci_error*>(&error);
  if (mysql_error == nullptr) return false;
  switch (mysql_error->err_num_) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case 1927:  // connection killed
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return mysql_error->get_error_category() == soci::soci_error::connection_error;
  }
}

void RethrowRedacted() {
  try {
    // Throws the active exception again just to sort it by type; with none active the program
    // would terminate. An exception outside the SOCI family passes the handler below and leaves
    // unchanged.
    throw;
  } catch (const soci::soci_error& e) {
    const auto* mysql_error = dynamic_cast<const soci::mysql_soci_error*>(&e);
    // The number survives the conversion, so a duplicate entry still carries 1062 in Code(); a
    // SOCI error that did not come from the MySQL driver gets 0.
    throw DatabaseError(RedactErrorValues(e.get_error_message()), mysql_error != nullptr ? mysql_error->err_num_ : 0u);
  }
}

soci::details::session_backend* InstrumentedFactory::make_session(const soci::connection_parameters& parameters) const {
  // Through the exported C entry point: the MySQL factory's own member
  // functions are not exported, and an optimising build would otherwise
  // devirtualise the call straight into them.
  const soci::backend_factory* mysql = soci::factory_mysql();
  // The connection is made here. If that fails, the driver's exception leaves before any wrapper
  // exists, so it is neither logged nor redacted at this point.
  std::unique_ptr<soci::details::session_backend> inner(mysql->make_session(parameters));
  return new InstrumentedSession(std::move(inner), log_);
}

InstrumentedSession::InstrumentedSession(std::unique_ptr<soci::details::session_backend> inner,
                                         std::shared_ptr<const StatementLog> log)
    : inner_(std::move(inner)), log_(std::move(log)) {}

InstrumentedSession::~InstrumentedSession() = default;

InstrumentedSession& InstrumentedSession::Of(soci::session& session) {
  // The cast yields null for a foreign backend as well as for a session without one, and both are
  // refused.
  auto* backend = dynamic_cast<InstrumentedSession*>(session.get_backend());
  if (backend == nullptr) throw errors::Error("session was not opened by the database pool");
  return *backend;
}

// The handle stays owned by the inner session; callers may use it but must not close it.
MYSQL* InstrumentedSession::Native() const { return static_cast<soci::mysql_session_backend&>(*inner_).conn_; }

void InstrumentedSession::CheckContext() const {
  if (!ctx_) return;
  // Cancellation is tested first, so a context that is both cancelled and expired reports the
  // cancellation. The types differ on purpose for callers: running out of time counts as the store
  // being unavailable, being cancelled does not.
  if (ctx_->Cancelled()) throw errors::Error("context canceled");
  if (ctx_->Expired()) throw StoreUnavailable("context deadline exceeded");
}

void InstrumentedSession::NoteError(const std::exception& error) {
  // Lost implies broken, but not the reverse. Nothing here clears either flag.
  if (IsConnectionLost(error)) broken_ = lost_ = true;
}

void InstrumentedSession::Observe(const std::string& statement, std::chrono::nanoseconds elapsed,
                                  const std::exception* error) {
  if (error == nullptr) {
    log_->Record(statement, elapsed, nullptr);
    return;
  }
  NoteError(*error);
  const auto* soci_error = dynamic_cast<const soci::soci_error*>(error);
  // Only the driver's own message: SOCI's context appends the bound values.
  const std::string text = soci_error != nullptr ? soci_error->get_error_message() : std::string(error->what());
  log_->Record(statement, elapsed, &text);
}

template <typename F>
void InstrumentedSession::Timed(const char* statement, F&& f) {
  // The duration is used only on failure: a BEGIN, COMMIT or ROLLBACK that succeeds leaves no log
  // entry.
  const auto start = Clock::now();
  try {
    f();
  } catch (const std::exception& e) {
    // A transaction whose end failed leaves the session in an unknown state.
    broken_ = true;
    Observe(statement, Clock::now() - start, &e);
    RethrowRedacted();
  }
}

bool InstrumentedSession::is_connected() { return inner_->is_connected(); }
void InstrumentedSession::begin() {
  // Checked outside Timed, so a refusal leaves the session fit for reuse instead of marking it
  // broken.
  CheckContext();
  Timed("BEGIN", [&] { inner_->begin(); });
}
// Skips the context check, as rollback does: a transaction has to be ended even when its context
// is done, or it would stay open on the session.
void InstrumentedSession::commit() {
  Timed("COMMIT", [&] { inner_->commit(); });
}
void InstrumentedSession::rollback() {
  Timed("ROLLBACK", [&] { inner_->rollback(); });
}
bool InstrumentedSession::get_next_sequence_value(soci::session& s, const std::string& sequence, long long& value) {
  return inner_->get_next_sequence_value(s, sequence, value);
}
bool InstrumentedSession::get_last_insert_id(soci::session& s, const std::string& table, long long& value) {
  return inner_->get_last_insert_id(s, table, value);
}
std::string InstrumentedSession::get_table_names_query() const { return inner_->get_table_names_query(); }
std::string InstrumentedSession::get_column_descriptions_query() const {
  return inner_->get_column_descriptions_query();
}
// This and the schema helpers after it only build SQL text; what is made of it gets timed and
// checked when it is run as a statement.
std::string InstrumentedSession::create_table(const std::string& table) { return inner_->create_table(table); }
std::string InstrumentedSession::drop_table(const std::string& table) { return inner_->drop_table(table); }
std::string InstrumentedSession::truncate_table(const std::string& table) { return inner_->truncate_table(table); }
std::string InstrumentedSession::create_column_type(soci::data_type dt, int precision, int scale) {
  return inner_->create_column_type(dt, precision, scale);
}
std::string InstrumentedSession::add_column(const std::string& table, const std::string& column, soci::data_type dt,
                                            int precision, int scale) {
  return inner_->add_column(table, column, dt, precision, scale);
}
std::string InstrumentedSession::alter_column(const std::string& table, const std::string& column, soci::data_type dt,
                                              int precision, int scale) {
  return inner_->alter_column(table, column, dt, precision, scale);
}
std::string InstrumentedSession::drop_column(const std::string& table, const std::string& column) {
  return inner_->drop_column(table, column);
}
std::string InstrumentedSession::constraint_unique(const std::string& name, const std::string& columns) {
  return inner_->constraint_unique(name, columns);
}
std::string InstrumentedSession::constraint_primary_key(const std::string& name, const std::string& columns) {
  return inner_->constraint_primary_key(name, columns);
}
std::string InstrumentedSession::constraint_foreign_key(const std::string& name, const std::string& columns,
                                                        const std::string& ref_table, const std::string& ref_columns) {
  return inner_->constraint_foreign_key(name, columns, ref_table, ref_columns);
}
std::string InstrumentedSession::empty_blob() { return inner_->empty_blob(); }
std::string InstrumentedSession::nvl() { return inner_->nvl(); }
std::string InstrumentedSession::get_dummy_from_table() const { return inner_->get_dummy_from_table(); }
std::string InstrumentedSession::get_backend_name() const { return inner_->get_backend_name(); }
// Every statement of the session gets its wrapper here, which is what ties it to this session's
// context, log and flags.
soci::details::statement_backend* InstrumentedSession::make_statement_backend() {
  return new InstrumentedStatement(std::unique_ptr<statement_backend>(inner_->make_statement_backend()), *this);
}
soci::details::rowid_backend* InstrumentedSession::make_rowid_backend() { return inner_->make_rowid_backend(); }
soci::details::blob_backend* InstrumentedSession::make_blob_backend() { return inner_->make_blob_backend(); }

}  // namespace tavok::shared::db::detail
