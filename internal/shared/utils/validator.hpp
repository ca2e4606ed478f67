#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/strings.hpp"

// Declarative rules for request records, and the decoding of JSON into them.
//
// A record type describes itself once with a Schema: for each member its JSON
// key, its field name (as the binding layer's texts show it), and two rule
// lists in the usual tag syntax ("required,email", "omitempty,min=2,max=100",
// "oneof=admin user", "dive,required"): the binding rules, checked when a
// body is bound, and the validation rules, checked by ValidateStruct.
//
//   struct RegisterRequest {
//     std::string email;
//     std::string name;
//     static const Schema<RegisterRequest>& GetSchema();
//   };
//   const Schema<RegisterRequest>& RegisterRequest::GetSchema() {
//     static const Schema<RegisterRequest> schema =
//         Schema<RegisterRequest>("RegisterRequest")
//             .Field("email", "Email", &RegisterRequest::email, "required,email")
//             .Field("name", "Name", &RegisterRequest::name, "required,min=2,max=100");
//     return schema;
//   }
//
// Member types: std::string, bool, the integer types, double,
// nlohmann::json / ordered_json (any value), records with a GetSchema(), and
// std::optional / std::vector / std::map<std::string, ...> of those ("dive"
// applies the element rules to a map's values). std::optional is the optional field:
// absent or null in JSON leaves it empty, and an empty optional passes every
// rule but "required"; a present one passes "required" whatever it holds and
// meets the other rules with its value. A plain member always meets its
// rules ("required" on a plain member means not the zero value: non-empty
// text, a non-zero number, true, a non-empty list).
//
// Rules: required, omitempty, dive (the rules after it apply to each
// element of a list), min, max, len, eq, ne, gt, gte, lt, lte (text: number
// of characters, i.e. code points, except eq/ne which compare the text;
// numbers: the value; lists: the length), oneof (space-separated values),
// email, url, uri, uuid, alpha, alphanum, numeric, ip, ipv4, ipv6, hostname,
// nocontrol (the rule of names and titles, unicode::IsNameText: no
// controls, nor characters that do not show, save the joiners, selectors
// and tags of the sequences real names are written with, nor a blank at
// either end), trimmednocontrol (the same rule over the text without the
// blanks at its ends, for names that are stored trimmed: users'), freetext
// (the rule of descriptions, remarks and contents, unicode::IsFreeText:
// lines of text without other controls or the bidirectional embeddings,
// overrides and isolates).
// A request record that changes a stored row leaves the two text rules to
// its use case (CheckChangedText), which holds the stored text.
// A rule list that names any other rule throws std::invalid_argument when the
// schema is built: a typo must not turn into a rule that always passes.
// A field stops at its first failing rule. Records inside records (and list
// elements after "dive") are checked with the same rule set.

namespace tavok::shared::utils {

// One failed rule, with what both kinds of message need.
struct FieldFailure {
  std::string ns;          // "RegisterRequest.Email", "CreatePlanRequest.Pricings[0].Price"
  std::string field;       // "Email", "Tags[1]"
  std::string json_field;  // "email", "tags[1]"
  std::string tag;         // "min"
  std::string param;       // "2"
  bool text = false;       // the value checked was text
};

// The message ValidateStruct gives for one failure ("email is required").
std::string ValidationMessage(const FieldFailure& failure);

enum class RuleSet { Binding, Validation };

namespace validation_detail {

struct Rule {
  std::string tag;
  std::string param;
  std::vector<std::string> options;  // oneof
  double number = 0;                 // numeric parameter, when it has one
};

// A parsed rule list; the rules after "dive" apply to elements.
struct RuleList {
  std::vector<Rule> rules;
  bool dive = false;
  std::vector<Rule> element_rules;  // after the first "dive"; a nested dive is not supported

  bool Empty() const { return rules.empty() && !dive; }
};

RuleList ParseRules(std::string_view text, std::string_view where);

// What a rule looks at.
struct View {
  enum class Kind { Text, Int, Uint, Float, Bool, List, Any, Record };
  Kind kind = Kind::Any;
  bool present = true;   // false: an empty optional
  bool pointer = false;  // inside a present optional
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::size_t size = 0;   // list length, or element count of an array/object JSON value
  bool non_null = false;  // Any: not JSON null
};

struct RuleOutcome {
  const Rule* failed = nullptr;
  bool stop = false;  // omitempty on an empty value: the rest is skipped
};

// Runs the rules on one value; stops at the first failure.
RuleOutcome RunRules(const View& view, const std::vector<Rule>& rules);

// Where a value sits, for the failure texts.
struct Path {
  std::string ns;          // namespace up to and including this value
  std::string field;       // field name of this value, as the binding texts show it
  std::string json_field;  // JSON name of this value
};

struct Checker {
  RuleSet set = RuleSet::Binding;
  std::vector<FieldFailure> failures;
  void Fail(const Path& path, const Rule& rule, const View& view);
};

// Decoding state: the first type error wins, as it would in a streaming
// decoder that carries on after a mismatch. The error names where the value
// sits, as the body writes it ("rules[2].port"), what the field takes and
// what the body gave: "rules[2].port: want a whole number from 0 to 65535,
// got a string".
struct DecodeState {
  std::string error;
  // The way from the body to the value being decoded: JSON keys, and
  // "[2]" / "[key]" for the elements of arrays and objects.
  std::vector<std::string> path;
  void TypeError(const nlohmann::ordered_json& value, std::string_view want);
  // A number of the right kind that the field cannot hold (a fraction for a
  // whole number, a value outside its range): the number itself is named.
  void RangeError(const nlohmann::ordered_json& value, std::string_view want);
};

// Scalar decoders; each leaves the member alone for JSON null.
// want: what the field takes, as a type error says it.
void Decode(const nlohmann::ordered_json& v, std::string& out, std::string_view want, DecodeState& st);
void Decode(const nlohmann::ordered_json& v, bool& out, DecodeState& st);
void Decode(const nlohmann::ordered_json& v, double& out, std::string_view want, DecodeState& st);
void Decode(const nlohmann::ordered_json& v, float& out, std::string_view want, DecodeState& st);
void Decode(const nlohmann::ordered_json& v, nlohmann::json& out, DecodeState& st);
void Decode(const nlohmann::ordered_json& v, nlohmann::ordered_json& out, DecodeState& st);
void DecodeSigned(const nlohmann::ordered_json& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                  std::string_view want, DecodeState& st);
void DecodeUnsigned(const nlohmann::ordered_json& v, std::uint64_t& out, std::uint64_t max, std::string_view want,
                    DecodeState& st);

// What an integer field of the range takes: "a whole number from 0 to
// 65535"; a 64-bit unsigned one, whose top only a number too large for any
// field passes, "a whole number of at least 0".
std::string WholeNumberText(std::int64_t min, std::int64_t max);
std::string WholeNumberText(std::uint64_t max);

// What a field takes where its own rules say more than its type: the range
// that min, max, gt, gte, lt, lte (or len) set for a number, the set that
// oneof names. A port held in 64 bits whose rules say 0 to 65535 takes "a
// whole number from 0 to 65535", not the 64-bit range; a text of a set "a
// string, one of [tcp udp both]". Without such rules, the type's own text.
std::string SignedWantText(const std::vector<Rule>& rules, std::int64_t min, std::int64_t max);
std::string UnsignedWantText(const std::vector<Rule>& rules, std::uint64_t max);
std::string NumberWantText(const std::vector<Rule>& rules);
std::string TextWantText(const std::vector<Rule>& rules);

bool IsNull(const nlohmann::ordered_json& v);
bool IsObject(const nlohmann::ordered_json& v);
// Calls each(element, index) for an array, with "[index]" on the path; a
// null leaves the caller to clear; anything else is a type error against
// want. Returns the element count, or nothing when the value is null or not
// an array.
std::optional<std::size_t> ForEachElement(const nlohmann::ordered_json& v, std::string_view want, DecodeState& st,
                                          const std::function<void(const nlohmann::ordered_json&, std::size_t)>& each);
// Calls each(key, value) for an object's members in document order; null is
// nothing; anything else is a type error against want.
void ForEachMember(const nlohmann::ordered_json& v, std::string_view want, DecodeState& st,
                   const std::function<void(const std::string&, const nlohmann::ordered_json&)>& each);

View ViewOfJSON(const nlohmann::json& v);
View ViewOfJSON(const nlohmann::ordered_json& v);

using ::tavok::shared::utils::EqualFoldASCII;

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};
template <typename M>
struct IsVector : std::false_type {};
template <typename M, typename A>
struct IsVector<std::vector<M, A>> : std::true_type {};
// Objects keyed by text (JSON object to std::map<std::string, M>).
template <typename M>
struct IsStringMap : std::false_type {};
template <typename M, typename C, typename A>
struct IsStringMap<std::map<std::string, M, C, A>> : std::true_type {};
template <typename M>
concept HasSchema = requires {
  M::GetSchema();
};
template <typename M>
concept IsJSON = std::is_same_v<M, nlohmann::json> || std::is_same_v<M, nlohmann::ordered_json>;

// What a member of type M takes, as a decoding error tells the client.
template <typename M>
std::string WantText() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "true or false";
  } else if constexpr (std::is_floating_point_v<M>) {
    return "a number";
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    return WholeNumberText(std::numeric_limits<M>::min(), std::numeric_limits<M>::max());
  } else if constexpr (std::is_integral_v<M>) {
    return WholeNumberText(static_cast<std::uint64_t>(std::numeric_limits<M>::max()));
  } else if constexpr (IsJSON<M>) {
    return "any JSON value";
  } else if constexpr (IsOptional<M>::value) {
    return WantText<typename M::value_type>();
  } else if constexpr (IsVector<M>::value) {
    return "an array";
  } else if constexpr (IsStringMap<M>::value || HasSchema<M>) {
    return "an object";
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type for a request record");
  }
}

// What a member of type M takes under its own rules (see SignedWantText).
template <typename M>
std::string WantText(const std::vector<Rule>& rules) {
  if constexpr (std::is_same_v<M, std::string>) {
    return TextWantText(rules);
  } else if constexpr (std::is_floating_point_v<M>) {
    return NumberWantText(rules);
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool> && std::is_signed_v<M>) {
    return SignedWantText(rules, std::numeric_limits<M>::min(), std::numeric_limits<M>::max());
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    return UnsignedWantText(rules, static_cast<std::uint64_t>(std::numeric_limits<M>::max()));
  } else if constexpr (IsOptional<M>::value) {
    return WantText<typename M::value_type>(rules);
  } else {
    return WantText<M>();
  }
}

// The elements of a list or an object keyed by text (under an optional);
// void for any other member.
template <typename M>
struct ElementOf {
  using type = void;
};
template <typename M>
struct ElementOf<std::optional<M>> : ElementOf<M> {};
template <typename M, typename A>
struct ElementOf<std::vector<M, A>> {
  using type = M;
};
template <typename M, typename C, typename A>
struct ElementOf<std::map<std::string, M, C, A>> {
  using type = M;
};

// What a field's decoding texts say it takes: the member itself, and each
// element of a list or object (after "dive"). Empty: the type's own text.
struct FieldWant {
  std::string value;
  std::string element;
};

// The texts of a member of type M under its rule lists: the binding rules
// where they narrow it, else the validation rules.
template <typename M>
FieldWant WantOfField(const RuleList& binding, const RuleList& validation) {
  const auto narrowest = [&binding, &validation](const auto& of) {
    const std::string own = of(RuleList{});
    std::string text = of(binding);
    if (text == own) text = of(validation);
    return text == own ? std::string() : text;
  };
  FieldWant want;
  want.value = narrowest([](const RuleList& r) { return WantText<M>(r.rules); });
  using Element = typename ElementOf<M>::type;
  if constexpr (!std::is_void_v<Element>) {
    want.element = narrowest([](const RuleList& r) { return WantText<Element>(r.element_rules); });
  }
  return want;
}

// want: what the value's own rules say it takes (nullptr or empty texts:
// its type's).
template <typename M>
void DecodeValue(const nlohmann::ordered_json& v, M& out, DecodeState& st, const FieldWant* want = nullptr);

template <typename M>
View ViewOf(const M& value) {
  View view;
  if constexpr (std::is_same_v<M, std::string>) {
    view.kind = View::Kind::Text;
    view.text = value;
  } else if constexpr (std::is_same_v<M, bool>) {
    view.kind = View::Kind::Bool;
    view.b = value;
  } else if constexpr (std::is_floating_point_v<M>) {
    view.kind = View::Kind::Float;
    view.f = static_cast<double>(value);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    view.kind = View::Kind::Int;
    view.i = static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<M>) {
    view.kind = View::Kind::Uint;
    view.u = static_cast<std::uint64_t>(value);
  } else if constexpr (IsJSON<M>) {
    view = ViewOfJSON(value);
  } else if constexpr (IsOptional<M>::value) {
    if (!value.has_value()) {
      view.present = false;
      view.pointer = true;
    } else {
      view = ViewOf(*value);
      view.pointer = true;
    }
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value) {
    view.kind = View::Kind::List;
    view.size = value.size();
  } else if constexpr (HasSchema<M>) {
    view.kind = View::Kind::Record;
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type for a request record");
  }
  return view;
}

template <typename M>
void CheckValue(const M& value, const std::vector<Rule>& rules, const RuleList* dive_rules, const Path& path,
                Checker& ck);

// Goes into a value that passed its own rules: the present optional's
// content, a list's elements under "dive", a record's fields.
template <typename M>
void Descend(const M& value, const RuleList* dive_rules, const Path& path, Checker& ck) {
  if constexpr (IsOptional<M>::value) {
    if (value.has_value()) Descend(*value, dive_rules, path, ck);
  } else if constexpr (IsVector<M>::value) {
    if (dive_rules == nullptr || !dive_rules->dive) return;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string index = "[" + std::to_string(i) + "]";
      Path element{path.ns + index, path.field + index, path.json_field + index};
      CheckValue(value[i], dive_rules->element_rules, nullptr, element, ck);
    }
  } else if constexpr (IsStringMap<M>::value) {
    if (dive_rules == nullptr || !dive_rules->dive) return;
    for (const auto& [key, element_value] : value) {
      const std::string index = "[" + Echo(key) + "]";
      Path element{path.ns + index, path.field + index, path.json_field + index};
      CheckValue(element_value, dive_rules->element_rules, nullptr, element, ck);
    }
  } else if constexpr (HasSchema<M>) {
    M::GetSchema().CheckFields(value, path.ns, ck);
  }
}

template <typename M>
void CheckValue(const M& value, const std::vector<Rule>& rules, const RuleList* dive_rules, const Path& path,
                Checker& ck) {
  const View view = ViewOf(value);
  const RuleOutcome outcome = RunRules(view, rules);
  if (outcome.failed != nullptr) {
    ck.Fail(path, *outcome.failed, view);
    return;
  }
  if (outcome.stop) return;
  Descend(value, dive_rules, path, ck);
}

}  // namespace validation_detail

template <typename T>
class Schema {
 public:
  explicit Schema(std::string name) : name_(std::move(name)) {}

  // json_name "-" or empty: the field is not read from JSON and its messages
  // name it by field_name.
  template <typename M>
  Schema& Field(std::string json_name, std::string field_name, M T::*member, std::string_view binding_rules = {},
                std::string_view validation_rules = {}) {
    namespace d = validation_detail;
    Entry e;
    e.json_name = std::move(json_name);
    e.field_name = std::move(field_name);
    const std::string where = name_ + "." + e.field_name;
    e.binding = d::ParseRules(binding_rules, where);
    e.validation = d::ParseRules(validation_rules, where);
    e.decode = [member, want = d::WantOfField<M>(e.binding, e.validation)](const nlohmann::ordered_json& v, T& out,
                                                                           d::DecodeState& st) {
      d::DecodeValue(v, out.*member, st, &want);
    };
    e.check = [member](const T& rec, const d::RuleList& rules, const d::Path& path, d::Checker& ck) {
      d::CheckValue(rec.*member, rules.rules, &rules, path, ck);
    };
    entries_.push_back(std::move(e));
    return *this;
  }

  const std::string& Name() const { return name_; }

  // Fills `out` from a decoded JSON value; type errors go to st.
  void DecodeInto(const nlohmann::ordered_json& v, T& out, validation_detail::DecodeState& st) const {
    namespace d = validation_detail;
    d::ForEachMember(v, "an object", st, [&](const std::string& key, const nlohmann::ordered_json& value) {
      const Entry* entry = Find(key);
      if (entry == nullptr) return;
      st.path.push_back(entry->json_name);
      entry->decode(value, out, st);
      st.path.pop_back();
    });
  }

  // Checks every field's rules of the checker's set, in field order.
  void CheckFields(const T& rec, const std::string& ns_prefix, validation_detail::Checker& ck) const {
    namespace d = validation_detail;
    for (const Entry& e : entries_) {
      const d::RuleList& rules = ck.set == RuleSet::Binding ? e.binding : e.validation;
      const bool json_named = !e.json_name.empty() && e.json_name != "-";
      d::Path path{ns_prefix + "." + e.field_name, e.field_name, json_named ? e.json_name : e.field_name};
      e.check(rec, rules, path, ck);
    }
  }

  std::vector<FieldFailure> Check(const T& rec, RuleSet set) const {
    validation_detail::Checker ck;
    ck.set = set;
    CheckFields(rec, name_, ck);
    return std::move(ck.failures);
  }

 private:
  struct Entry {
    std::string json_name;
    std::string field_name;
    validation_detail::RuleList binding;
    validation_detail::RuleList validation;
    std::function<void(const nlohmann::ordered_json&, T&, validation_detail::DecodeState&)> decode;
    std::function<void(const T&, const validation_detail::RuleList&, const validation_detail::Path&,
                       validation_detail::Checker&)>
        check;
  };

  // An exact key first, else the first field whose key differs only in
  // letter case.
  const Entry* Find(const std::string& key) const {
    for (const Entry& e : entries_) {
      if (e.json_name == key && e.json_name != "-") return &e;
    }
    for (const Entry& e : entries_) {
      if (!e.json_name.empty() && e.json_name != "-" && validation_detail::EqualFoldASCII(e.json_name, key)) {
        return &e;
      }
    }
    return nullptr;
  }

  std::string name_;
  std::vector<Entry> entries_;
};

namespace validation_detail {

template <typename M>
void DecodeValue(const nlohmann::ordered_json& v, M& out, DecodeState& st, const FieldWant* want) {
  [[maybe_unused]] const auto want_text = [want]() -> std::string_view {
    if (want != nullptr && !want->value.empty()) return want->value;
    static const std::string own = WantText<M>();
    return own;
  };
  // The elements' own texts, for a list or an object.
  [[maybe_unused]] const auto element_want = [want] {
    return FieldWant{want != nullptr ? want->element : std::string(), {}};
  };
  if constexpr (std::is_same_v<M, bool> || IsJSON<M>) {
    Decode(v, out, st);
  } else if constexpr (std::is_same_v<M, std::string> || std::is_floating_point_v<M>) {
    Decode(v, out, want_text(), st);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    std::int64_t value = out;
    DecodeSigned(v, value, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), want_text(), st);
    out = static_cast<M>(value);
  } else if constexpr (std::is_integral_v<M>) {
    std::uint64_t value = out;
    DecodeUnsigned(v, value, std::numeric_limits<M>::max(), want_text(), st);
    out = static_cast<M>(value);
  } else if constexpr (IsOptional<M>::value) {
    if (IsNull(v)) {
      out.reset();
      return;
    }
    if (!out.has_value()) out.emplace();
    DecodeValue(v, *out, st, want);
  } else if constexpr (IsVector<M>::value) {
    if (IsNull(v)) {
      out.clear();
      return;
    }
    M next;
    const FieldWant each = element_want();
    auto count = ForEachElement(v, WantText<M>(), st, [&](const nlohmann::ordered_json& element, std::size_t) {
      next.emplace_back();
      DecodeValue(element, next.back(), st, &each);
    });
    if (count) out = std::move(next);
  } else if constexpr (IsStringMap<M>::value) {
    if (IsNull(v)) {
      out.clear();
      return;
    }
    if (!IsObject(v)) {
      st.TypeError(v, WantText<M>());
      return;
    }
    M next;
    const FieldWant each = element_want();
    ForEachMember(v, WantText<M>(), st, [&](const std::string& key, const nlohmann::ordered_json& element) {
      st.path.push_back("[" + Echo(key) + "]");
      DecodeValue(element, next[key], st, &each);
      st.path.pop_back();
    });
    out = std::move(next);
  } else if constexpr (HasSchema<M>) {
    M::GetSchema().DecodeInto(v, out, st);
  } else {
    static_assert(sizeof(M) == 0, "unsupported member type for a request record");
  }
}

}  // namespace validation_detail

// The type-erased body of DecodeJSON.
std::optional<std::string> DecodeJSONWith(
    std::string_view text,
    const std::function<void(const nlohmann::ordered_json&, validation_detail::DecodeState&)>& decode);

// Decodes JSON text into a record. Nothing on success, else the decoder's
// text: a syntax error ("EOF" for an empty text, "unexpected EOF" for a cut
// one, "invalid character 'x' at offset N" otherwise), or the first value
// the record cannot take, named by its place in the body, with what the
// field takes and what it got:
//   "email: want a string, got a number"
//   "pricings[1].price: want a whole number of at least 0, got -1"
//   "body: want an object, got an array" (the body itself)
// Keys the record does not name are ignored; a key matches a field without
// regard to letter case when no field has it exactly.
template <typename T>
std::optional<std::string> DecodeJSON(std::string_view text, T& out) {
  return DecodeJSONWith(text, [&out](const nlohmann::ordered_json& v, validation_detail::DecodeState& st) {
    T::GetSchema().DecodeInto(v, out, st);
  });
}

// The binding rules of a record, one failure per field at most.
template <typename T>
std::vector<FieldFailure> CheckBindingRules(const T& record) {
  return T::GetSchema().Check(record, RuleSet::Binding);
}

// Checks the validation rules of a record. Nothing when all hold; otherwise
// an AppError validation_error "Validation failed" whose details are the
// per-field messages, in field order, joined by "; ".
std::optional<errors::AppError> ValidationErrorFrom(const std::vector<FieldFailure>& failures);

template <typename T>
std::optional<errors::AppError> ValidateStruct(const T& record) {
  return ValidationErrorFrom(T::GetSchema().Check(record, RuleSet::Validation));
}

// The rules of the texts a client writes, as their tags name them.
enum class TextRule {
  Name,      // "nocontrol"
  FreeText,  // "freetext"
};

// A changed text that breaks the rule of its field: 400 validation_error
// naming the field ("name must not contain control or invisible
// characters"). A type of its own, so route families that answer every bad
// body in fixed words can tell it from the use cases' other refusals.
class TextRuleError : public errors::AppError {
 public:
  TextRuleError(TextRule rule, std::string_view json_field);
};

// Judges a text an update sends for a field that now holds `stored`. It
// passes when it keeps the field's rule or is the stored text sent back
// unchanged: rows stored before a rule stay readable and editable, and only
// a change must keep the rule. Else throws TextRuleError. Nothing sent
// passes.
void CheckChangedText(TextRule rule, std::string_view json_field, const std::optional<std::string>& sent,
                      std::string_view stored);
// The same for a list of texts: each one sent must keep the rule or be one
// the stored list holds; a refusal names the element ("tags[1]").
void CheckChangedTexts(TextRule rule, std::string_view json_field, const std::optional<std::vector<std::string>>& sent,
                       const std::vector<std::string>& stored);

// Single checks behind the rules of the same names, for callers that need
// one outside a record.
bool IsEmailAddress(std::string_view text);
bool IsURL(std::string_view text);
bool IsURI(std::string_view text);
bool IsUUID(std::string_view text);
// Code points in UTF-8 text; each byte of an invalid sequence counts as one.
std::size_t CharacterCount(std::string_view text);

}  // namespace tavok::shared::utils
