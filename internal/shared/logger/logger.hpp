#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavok::shared::config {
struct LoggerConfig;
}

namespace tavok::shared::logger {

// Numeric order of the levels, as the records compare them.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// An already encoded JSON value, written as is by the JSON handler.
struct RawJSON {
  std::string text;
};
// An error attribute: written as its message text; the console handler shows
// an attribute named "error" holding one under the key "err".
struct ErrorText {
  std::string text;
};

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                           std::chrono::nanoseconds, TimePoint, ErrorText, RawJSON, std::vector<std::string>>;

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

// Text of an exception value, "unknown error" for a non-exception.
std::string ExceptionText(const std::exception_ptr& e);

// A list as a record carries it: at most kMaxListedItems items, and past
// that the first ones and a last item "... and N more (M in all)", so that
// a record does not grow with the input. Every text of a record is held to
// the last bound where the record is written (utils::kTextBytes; a list's
// items each to a share of it).
inline constexpr std::size_t kMaxListedItems = 10;
Value ListValue(const std::vector<std::string>& items);

// Converts any printable value into an attribute value.
template <typename T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Value(nullptr);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, ErrorText> || std::is_same_v<D, RawJSON>) {
    return Value(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return ListValue(v);
  } else if constexpr (std::is_same_v<D, std::exception_ptr>) {
    return Value(ErrorText{ExceptionText(v)});
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return Value(ErrorText{v.what()});
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return Value(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { std::chrono::time_point_cast<std::chrono::nanoseconds>(v); }) {
    return Value(TimePoint(std::chrono::time_point_cast<std::chrono::nanoseconds>(v).time_since_epoch()));
  } else {
    static_assert(sizeof(D) == 0, "no log attribute conversion for this type");
  }
}

namespace detail {
inline void AppendFields(Fields&) {}
template <typename K, typename V, typename... Rest>
void AppendFields(Fields& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(Field{std::string(std::string_view(key)), ToValue(std::forward<V>(value))});
  AppendFields(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// Alternating keys and values into a list of attributes.
template <typename... Args>
Fields MakeFields(Args&&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "log attributes come in key/value pairs");
  Fields out;
  out.reserve(sizeof...(Args) / 2);
  detail::AppendFields(out, std::forward<Args>(args)...);
  return out;
}

// The message of a record, with the position of the code that logged it.
struct Msg {
  std::string_view text;
  std::source_location where;
  Msg(const char* t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Msg(std::string_view t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
  Msg(const std::string& t, std::source_location w = std::source_location::current()) : text(t), where(w) {}
};

// Raised by Fatal/Fatalw of Interface: unwinds the caller.
class FatalError : public std::runtime_error {
 public:
  FatalError() : std::runtime_error("fatal error") {}
};

// The logging interface components receive from their constructors.
class Interface {
 public:
  virtual ~Interface() = default;

  virtual bool Enabled(Level level) const = 0;
  virtual void Log(Level level, std::string_view msg, Fields fields, const std::source_location& where) = 0;
  virtual std::shared_ptr<Interface> WithFields(Fields fields) const = 0;

  template <typename... Args>
  std::shared_ptr<Interface> With(Args&&... args) const {
    return WithFields(MakeFields(std::forward<Args>(args)...));
  }
  std::shared_ptr<Interface> Named(std::string_view name) const { return With("logger", name); }

  template <typename... Args>
  void Debug(Msg msg, Args&&... args) {
    Emit(Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(Msg msg, Args&&... args) {
    Emit(Level::Info, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(Msg msg, Args&&... args) {
    Emit(Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(Msg msg, Args&&... args) {
    Emit(Level::Error, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatal(Msg msg, Args&&... args) {
    Emit(Level::Error, msg, std::forward<Args>(args)...);
    throw FatalError();
  }

  template <typename... Args>
  void Debugw(Msg msg, Args&&... args) {
    Emit(Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infow(Msg msg, Args&&... args) {
    Emit(Level::Info, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnw(Msg msg, Args&&... args) {
    Emit(Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorw(Msg msg, Args&&... args) {
    Emit(Level::Error, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  [[noreturn]] void Fatalw(Msg msg, Args&&... args) {
    Emit(Level::Error, msg, std::forward<Args>(args)...);
    throw FatalError();
  }

 private:
  template <typename... Args>
  void Emit(Level level, const Msg& msg, Args&&... args) {
    if (!Enabled(level)) return;  // dropped before anything is formatted
    Log(level, msg.text, MakeFields(std::forward<Args>(args)...), msg.where);
  }
};

using LoggerPtr = std::shared_ptr<Interface>;

// A record of a step's failure, for the helpers that run a step and take
// one (db::SelectOne, db::Execute, errors::WrapErrors, errors::Observed):
// they write it where the step failed, with the failure under "error" after
// the given keys and values, and the position of the code that made it.
//
//   db::SelectOne("failed to get node", select, logger::OnFailure(log_, "failed to get node by ID", "id", id));
//
// It refers to the values it was given, so it lives in the call it is made
// for.
template <typename... Args>
class FailureRecord {
 public:
  FailureRecord(Interface* log, Level level, Msg msg, const Args&... args)
      : log_(log), level_(level), msg_(msg), args_(args...) {}

  void operator()(const std::exception_ptr& failure) const {
    if (log_ == nullptr || !log_->Enabled(level_)) return;
    std::apply([&](const Args&... a) { log_->Log(level_, msg_.text, MakeFields(a..., "error", failure), msg_.where); },
               args_);
  }

 private:
  Interface* log_;
  Level level_;
  Msg msg_;
  std::tuple<const Args&...> args_;
};

template <typename... Args>
FailureRecord<Args...> OnFailure(const LoggerPtr& log, Msg msg, const Args&... args) {
  return FailureRecord<Args...>(log.get(), Level::Error, msg, args...);
}
template <typename... Args>
FailureRecord<Args...> OnFailure(const LoggerPtr& log, Level level, Msg msg, const Args&... args) {
  return FailureRecord<Args...>(log.get(), level, msg, args...);
}

// Builds and installs the process logger from the logger section.
// Throws the open error of a log file that cannot be opened; nothing is
// installed then.
void Init(const config::LoggerConfig& cfg);

// The process logger; before Init, a console logger on standard output at
// info is built and installed.
LoggerPtr Get();

// An Interface over Get(): what constructors usually take.
LoggerPtr NewLogger();

// The logger a component was built with. A component records its failures
// where it answers them, so one built without a logger is a composition
// fault: throws std::invalid_argument "<owner>: no logger".
LoggerPtr Required(LoggerPtr log, std::string_view owner);

// A logger writing to a caller-owned sink, for tests and tools. The sink is
// called once per complete record line (with the trailing newline).
enum class Format { JSON, Console };
using Sink = std::function<void(std::string_view line)>;
LoggerPtr NewLoggerTo(Sink sink, Format format, Level level, bool colour = false);

// Package-level shortcuts through Get().
template <typename... Args>
void Debug(Msg msg, Args&&... args) {
  Get()->Debug(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(Msg msg, Args&&... args) {
  Get()->Info(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(Msg msg, Args&&... args) {
  Get()->Warn(msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(Msg msg, Args&&... args) {
  Get()->Error(msg, std::forward<Args>(args)...);
}

// Writes an error record and ends the process at once with status 1.
[[noreturn]] void ExitFatal(const LoggerPtr& log, std::string_view msg, Fields fields,
                            const std::source_location& where);
template <typename... Args>
[[noreturn]] void Fatal(Msg msg, Args&&... args) {
  ExitFatal(Get(), msg.text, MakeFields(std::forward<Args>(args)...), msg.where);
}

// Nothing is buffered; always succeeds.
inline void Sync() {}

}  // namespace tavok::shared::logger
