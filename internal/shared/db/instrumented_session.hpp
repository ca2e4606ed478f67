#pragma once

#include <soci/soci-backend.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/shared/context/context.hpp"

typedef struct st_mysql MYSQL;

namespace tavok::shared::db {
class StatementLog;
}

// A SOCI backend that wraps the MySQL one: it times every statement and hands
// the outcome to the StatementLog, refuses statements once the context of the
// lease is done, and notices when the server connection was lost so that the
// pool closes the session instead of lending it again. Wrapping the backend,
// rather than offering helpers, traces every statement whichever way a
// repository writes it.
namespace tavok::shared::db::detail {

class InstrumentedSession;

class InstrumentedFactory : public soci::backend_factory {
 public:
  explicit InstrumentedFactory(std::shared_ptr<const StatementLog> log) : log_(std::move(log)) {}
  soci::details::session_backend* make_session(const soci::connection_parameters& parameters) const override;

 private:
  std::shared_ptr<const StatementLog> log_;
};

class InstrumentedSession : public soci::details::session_backend {
 public:
  InstrumentedSession(std::unique_ptr<soci::details::session_backend> inner, std::shared_ptr<const StatementLog> log);
  ~InstrumentedSession() override;

  // The backend of a session this pool opened.
  static InstrumentedSession& Of(soci::session& session);

  MYSQL* Native() const;
  // Not to be lent again: its connection is lost, or a transaction's end
  // failed and left it in a state no one knows.
  bool Broken() const { return broken_; }
  // Its connection to the server is lost (the error said so).
  bool Lost() const { return lost_; }
  void MarkBroken() { broken_ = true; }
  // Statements are refused once this context is done; none means never.
  void SetContext(std::optional<Context> ctx) { ctx_ = std::move(ctx); }

  // Throws "context canceled" / "context deadline exceeded" when the lease's
  // context is done.
  void CheckContext() const;
  // Logs one statement's outcome; a lost connection marks the session broken.
  void Observe(const std::string& statement, std::chrono::nanoseconds elapsed, const std::exception* error);
  // Marks the session broken when the error says the connection is gone.
  void NoteError(const std::exception& error);

  bool is_connected() override;
  void begin() override;
  void commit() override;
  void rollback() override;
  bool get_next_sequence_value(soci::session& s, const std::string& sequence, long long& value) override;
  bool get_last_insert_id(soci::session& s, const std::string& table, long long& value) override;
  std::string get_table_names_query() const override;
  std::string get_column_descriptions_query() const override;
  std::string create_table(const std::string& table) override;
  std::string drop_table(const std::string& table) override;
  std::string truncate_table(const std::string& table) override;
  std::string create_column_type(soci::data_type dt, int precision, int scale) override;
  std::string add_column(const std::string& table, const std::string& column, soci::data_type dt, int precision,
                         int scale) override;
  std::string alter_column(const std::string& table, const std::string& column, soci::data_type dt, int precision,
                           int scale) override;
  std::string drop_column(const std::string& table, const std::string& column) override;
  std::string constraint_unique(const std::string& name, const std::string& columns) override;
  std::string constraint_primary_key(const std::string& name, const std::string& columns) override;
  std::string constraint_foreign_key(const std::string& name, const std::string& columns, const std::string& ref_table,
                                     const std::string& ref_columns) override;
  std::string empty_blob() override;
  std::string nvl() override;
  std::string get_dummy_from_table() const override;
  std::string get_backend_name() const override;
  soci::details::statement_backend* make_statement_backend() override;
  soci::details::rowid_backend* make_rowid_backend() override;
  soci::details::blob_backend* make_blob_backend() override;

 private:
  template <typename F>
  void Timed(const char* statement, F&& f);

  std::unique_ptr<soci::details::session_backend> inner_;
  std::shared_ptr<const StatementLog> log_;
  std::optional<Context> ctx_;
  bool broken_ = false;
  bool lost_ = false;
};

// True when the exception is a driver error that means the server connection
// is gone (the session cannot be used again).
bool IsConnectionLost(const std::exception& error);

// The one place a driver failure becomes the text the rest of the program
// sees: rethrows the exception being handled, a SOCI error as a
// DatabaseError that keeps the server's error number and its message with
// the quoted values blanked, and without SOCI's statement context, which
// lists every bound value (password hashes, token hashes, addresses).
// Anything else is rethrown as it is. Call from inside a catch block.
[[noreturn]] void RethrowRedacted();

}  // namespace tavok::shared::db::detail
