#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using nlohmann::json;

// A member that, when present and not null, must be a string.
bool StringMember(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::int64_t ReportCounter(const json& value, const char* key) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::invalid_argument(std::string("json: cannot unmarshal number into field ") + key + " of type int64");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal number into field ") + key + " of type int64");
  }
  throw std::invalid_argument(std::string("json: cannot unmarshal ") + value.type_name() + " into field " + key +
                              " of type int64");
}

// A node hub message read from its text in one pass, into what
// ReadStatusMessage answers. It takes exactly the texts the parser of
// ParseUntrustedJSON takes: strict JSON, one value and nothing after it but
// blanks (a NUL byte included), a byte order mark only first, strings
// of valid UTF-8 with no control character and only the escapes JSON knows
// (a \u surrogate only in a pair), numbers that are finite as doubles,
// nesting at most kMaxJSONDepth deep. A status report's metrics go to the
// collector as the parser's events would; nothing else of the message is
// built: the parser's own lexer cost more than all the rest of a report's
// handling.
class StatusMessageReader {
 public:
  using Outcome = StatusMessageRead;

  Outcome Read(std::string_view text) {
    p_ = text.data();
    end_ = p_ + text.size();
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
        return Outcome::InvalidJSON;
      }
      p_ += 3;
    }
    SkipBlanks();
    if (!Value(Where::Root, 0)) return Outcome::InvalidJSON;
    SkipBlanks();
    if (p_ != end_) return Outcome::InvalidJSON;
    if (!object_ || !type_ok_ || !node_id_ok_ || !timestamp_ok_) return Outcome::NotHubMessage;
    if (type_ != "status") return Outcome::OtherType;
    if (data_ == Data::Other) return Outcome::UnreadableData;
    if (data_ == Data::Object) {
      try {
        metrics_ = metrics_reader_.Take();
      } catch (...) {
        return Outcome::UnreadableData;
      }
    }
    return Outcome::Status;
  }
  application::common::dto::SystemMetrics& Metrics() { return metrics_; }

 private:
  enum class Kind { Null, Integer, String, Other };
  enum class Member { Type, NodeID, Timestamp, Data, Other };
  enum class Data { None, Null, Object, Other };
  // Whose value is read: the message itself, a member of the message, a
  // member of its "data" object, or anything deeper.
  enum class Where { Root, Message, Metric, Inside };

  void SkipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(Where where, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[':
        return Container(where, depth);
      case '"': {
        std::string_view text;
        if (!String(text)) return false;
        if (where == Where::Message) {
          if (member_ == Member::Type) type_ = text;
          TopLevel(Kind::String);
        } else if (where == Where::Metric) {
          metrics_reader_.String(std::string(text));
        }
        return true;
      }
      case 't':
      case 'f': {
        if (!Literal(*p_ == 't' ? "true" : "false")) return false;
        if (where == Where::Message) TopLevel(Kind::Other);
        if (where == Where::Metric) metrics_reader_.Boolean();
        return true;
      }
      case 'n':
        if (!Literal("null")) return false;
        if (where == Where::Message) TopLevel(Kind::Null);
        if (where == Where::Metric) metrics_reader_.Null();
        return true;
      default:
        return Number(where);
    }
  }

  bool Container(Where where, std::size_t depth) {
    const bool object = *p_ == '{';
    if (++depth > shared::utils::kMaxJSONDepth) return false;
    ++p_;
    Where inner = Where::Inside;
    if (where == Where::Root) {
      object_ = object;
      if (object) inner = Where::Message;
    } else if (where == Where::Message) {
      if (member_ == Member::Data && object) {
        // A later "data" replaces an earlier one whole.
        data_ = Data::Object;
        metrics_reader_ = application::common::dto::MetricsCollector();
        inner = Where::Metric;
      } else {
        TopLevel(Kind::Other);
      }
    } else if (where == Where::Metric) {
      metrics_reader_.Composite();
    }
    SkipBlanks();
    const char close = object ? '}' : ']';
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (object) {
        std::string_view key;
        if (p_ == end_ || *p_ != '"' || !String(key)) return false;
        if (inner == Where::Message) {
          member_ = key == "type"        ? Member::Type
                    : key == "node_id"   ? Member::NodeID
                    : key == "timestamp" ? Member::Timestamp
                    : key == "data"      ? Member::Data
                                         : Member::Other;
        } else if (inner == Where::Metric) {
          metrics_reader_.Key(key);
        }
        SkipBlanks();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        SkipBlanks();
      }
      if (!Value(inner, depth)) return false;
      SkipBlanks();
      if (p_ == end_) return false;
      if (*p_ == close) {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // The digits of a number, read as they are scanned while up to 19 of them
  // (which fit 64 bits) have come.
  struct Digits {
    std::uint64_t value = 0;
    int count = 0;

    void Add(char c) {
      if (count < 19) value = value * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
    }
  };

  // A number as JSON writes it; a whole one that fits 64 bits is an
  // integer (signed when negative), anything else a double that must be
  // finite.
  bool Number(Where where) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    Digits digits;
    if (*p_ == '0') {
      digits.Add(*p_++);
    } else {
      while (p_ != end_ && Digit(*p_)) digits.Add(*p_++);
    }
    bool whole = true;
    int decimals = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) {
        digits.Add(*p_++);
        ++decimals;
      }
      whole = false;
    }
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
      whole = false;
      exponent = true;
    }
    if (whole) {
      // Up to 19 digits fit an unsigned 64 bits, up to 18 a signed; more
      // may still fit.
      if (!negative && digits.count <= 19) {
        if (where == Where::Message) TopLevel(Kind::Integer);
        if (where == Where::Metric) metrics_reader_.Unsigned(digits.value);
        return true;
      }
      if (negative && digits.count <= 18) {
        if (where == Where::Message) TopLevel(Kind::Integer);
        if (where == Where::Metric) metrics_reader_.Integer(-static_cast<std::int64_t>(digits.value));
        return true;
      }
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          if (where == Where::Message) TopLevel(Kind::Integer);
          if (where == Where::Metric) metrics_reader_.Integer(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          if (where == Where::Message) TopLevel(Kind::Integer);
          if (where == Where::Metric) metrics_reader_.Unsigned(v);
          return true;
        }
      }
      // Too large for 64 bits: a double, as the parser takes it.
    }
    double v = 0;
    if (!exponent && digits.count <= 19 && digits.value <= kExactDouble && decimals < std::ssize(kPowersOfTen)) {
      // Both exact as doubles: their quotient is the nearest double to the
      // text, what a full conversion gives.
      v = static_cast<double>(digits.value) / kPowersOfTen[decimals];
      if (negative) v = -v;
    } else {
      const auto [end, ec] = std::from_chars(start, p_, v);
      if (ec == std::errc::result_out_of_range) {
        // Beyond a double's range: strtod tells an overflow (refused) from a
        // value too small, which reads as 0 or a denormal.
        v = std::strtod(std::string(start, p_).c_str(), nullptr);
      } else if (ec != std::errc() || end != p_) {
        return false;
      }
      if (!std::isfinite(v)) return false;
    }
    if (where == Where::Message) TopLevel(Kind::Other);
    if (where == Where::Metric) metrics_reader_.Float(v);
    return true;
  }

  static constexpr std::uint64_t kExactDouble = std::uint64_t{1} << 53;
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits of a \u escape, p_ at the "u".
  bool CodeUnit(std::uint32_t& unit) {
    if (end_ - p_ < 5) return false;
    unit = 0;
    for (int i = 1; i <= 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 5;
    return true;
  }

  // An escape, p_ after its backslash; its character goes to scratch_.
  bool Escape() {
    static constexpr std::string_view kLetters = "\"\\/bfnrt";
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (p_ == end_) return false;
    if (const std::size_t i = kLetters.find(*p_); i != std::string_view::npos) {
      scratch_.push_back(kMeant[i]);
      ++p_;
      return true;
    }
    if (*p_ != 'u') return false;
    std::uint32_t cp = 0;
    if (!CodeUnit(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      ++p_;
      if (!CodeUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    shared::utils::unicode::AppendRune(scratch_, cp);
    return true;
  }

  // One character of more than one byte, p_ at its first: only the
  // shortest form of a code point up to U+10FFFF that is no surrogate.
  bool MultiByte() {
    // A broken sequence decodes one byte wide; a valid one at least two.
    const auto decoded =
        shared::utils::unicode::DecodeRune(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (decoded.width < 2) return false;
    p_ += decoded.width;
    return true;
  }

  // Skips the bytes of a string that stand for themselves (printable
  // ASCII but the quote and the backslash), eight at a time where eight
  // are left: the keys and texts of a report are nearly all such bytes.
  void SkipPlain() {
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    // A byte of x below n (n at most 0x80) sets its high bit here; the
    // lowest one so set is exact, those above it may be borrows.
    const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
    while (end_ - p_ >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p_, sizeof x);
      const std::uint64_t special =
          below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1) | (x & kHigh);
      if (special != 0) {
        p_ += std::countr_zero(special) / 8;
        return;
      }
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return;
      ++p_;
    }
  }

  // A string, p_ at its opening quote. `text` is a view of the input, or
  // of scratch_ when the string holds escapes (valid until the next
  // string is read).
  bool String(std::string_view& text) {
    const char* start = ++p_;
    const char* chunk = start;
    bool escaped = false;
    for (;;) {
      SkipPlain();
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (escaped) {
          scratch_.append(chunk, p_);
          text = scratch_;
        } else {
          text = std::string_view(start, static_cast<std::size_t>(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(chunk, p_);
        ++p_;
        if (!Escape()) return false;
        chunk = p_;
      } else if (c < 0x80) {
        ++p_;
      } else if (!MultiByte()) {
        return false;
      }
    }
  }

  void TopLevel(Kind kind) {
    switch (member_) {
      case Member::Type:
        type_ok_ = kind == Kind::Null || kind == Kind::String;
        if (kind == Kind::Null) type_.clear();
        break;
      case Member::NodeID:
        node_id_ok_ = kind == Kind::Null || kind == Kind::String;
        break;
      case Member::Timestamp:
        timestamp_ok_ = kind == Kind::Null || kind == Kind::Integer;
        break;
      case Member::Data:
        data_ = kind == Kind::Null ? Data::Null : Data::Other;
        break;
      case Member::Other:
        break;
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::string scratch_;
  bool object_ = false;
  Member member_ = Member::Other;
  std::string type_;
  bool type_ok_ = true, node_id_ok_ = true, timestamp_ok_ = true;
  Data data_ = Data::None;
  application::common::dto::MetricsCollector metrics_reader_;
  application::common::dto::SystemMetrics metrics_;
};

}  // namespace

bool IsNodeHubMessage(const json& message, std::string& type) {
  bool valid = message.is_object() && StringMember(message, "type", type);
  std::string agent_node_id;
  if (valid) valid = StringMember(message, "node_id", agent_node_id);
  if (valid) {
    auto ts = message.find("timestamp");
    valid = ts == message.end() || ts->is_null() || ts->is_number_integer();
  }
  return valid;
}

StatusMessageRead ReadStatusMessage(std::string_view text, application::common::dto::SystemMetrics& metrics) {
  StatusMessageReader reader;
  const StatusMessageRead read = reader.Read(text);
  if (read == StatusMessageRead::Status) metrics = std::move(reader.Metrics());
  return read;
}

bool ReadNodeEvent(const json& data, std::string& event_type, std::string& text) {
  return data.is_null() ||
         (data.is_object() && StringMember(data, "event_type", event_type) && StringMember(data, "message", text));
}

std::vector<application::common::dto::ReportedTraffic> ParseTrafficReports(const json& extra) {
  if (!extra.is_array()) {
    throw std::invalid_argument(std::string("json: cannot unmarshal ") + extra.type_name() +
                                " into a list of traffic reports");
  }
  std::vector<application::common::dto::ReportedTraffic> reports;
  reports.reserve(extra.size());
  for (const auto& item : extra) {
    application::common::dto::ReportedTraffic r;
    if (item.is_null()) {
      reports.push_back(r);
      continue;
    }
    if (!item.is_object()) {
      throw std::invalid_argument(std::string("json: cannot unmarshal ") + item.type_name() + " into a traffic report");
    }
    if (!StringMember(item, "subscription_id", r.ID)) {
      throw std::invalid_argument("json: cannot unmarshal subscription_id into a string");
    }
    if (auto it = item.find("upload"); it != item.end()) r.Upload = ReportCounter(*it, "upload");
    if (auto it = item.find("download"); it != item.end()) r.Download = ReportCounter(*it, "download");
    reports.push_back(std::move(r));
  }
  return reports;
}

bool IsForwardHubMessage(const json& message, std::string& type) {
  auto type_it = message.is_object() ? message.find("type") : message.end();
  const bool valid = message.is_object() && type_it != message.end() && type_it->is_string();
  if (valid) type = type_it->get<std::string>();
  return valid;
}

void ReadForwardEvent(const json& data, std::string& event_type, std::string& text) {
  const auto text_of = [&data](const char* key) {
    const auto it = data.is_object() ? data.find(key) : data.end();
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  event_type = text_of("event_type");
  text = text_of("message");
}

}  // namespace tavok::interfaces::http::handlers
