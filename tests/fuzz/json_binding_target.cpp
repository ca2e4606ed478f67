// Request bodies: the untrusted-JSON reader every body and agent message
// goes through, the JSON writer of answers, and the binding of a body into
// a request record with its rules. Two records cover every member type
// and rule the request records use.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/interfaces/http/binding.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/unicode_text.hpp"
#include "internal/shared/utils/validator.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/fuzz/json_depth.hpp"

namespace tavok::fuzz {

namespace {

namespace utils = ::tavok::shared::utils;
namespace unicode = ::tavok::shared::utils::unicode;

struct FuzzBindingItem {
  std::string Name;
  std::optional<double> Weight;
  std::vector<std::string> Tags;
  static const utils::Schema<FuzzBindingItem>& GetSchema() {
    static const utils::Schema<FuzzBindingItem> schema =
        utils::Schema<FuzzBindingItem>("FuzzBindingItem")
            .Field("name", "Name", &FuzzBindingItem::Name, "required,min=1,max=20,nocontrol")
            .Field("weight", "Weight", &FuzzBindingItem::Weight, "omitempty,gte=0,lte=1000")
            .Field("tags", "Tags", &FuzzBindingItem::Tags, "omitempty,max=5,dive,alphanum");
    return schema;
  }
};

struct FuzzBindingBody {
  std::string Email, URL, URI, UUID, IP, IPv4, IPv6, Host, Status, Code, Alpha, Exact;
  bool Flag = false;
  int Count = 0;
  std::int64_t Big = 0;
  short Small = 0;
  unsigned int Unsigned = 0;
  std::uint16_t Port = 0;
  unsigned long long ID = 0;
  float Ratio = 0;
  std::optional<std::string> Note;
  std::optional<std::int64_t> Limit;
  std::optional<std::vector<FuzzBindingItem>> Items;
  FuzzBindingItem Main;
  std::map<std::string, std::uint16_t> Ports;
  std::map<std::string, std::string> Labels;
  std::vector<std::int64_t> Numbers;
  nlohmann::json Extra;
  nlohmann::ordered_json Route;
  static const utils::Schema<FuzzBindingBody>& GetSchema() {
    static const utils::Schema<FuzzBindingBody> schema =
        utils::Schema<FuzzBindingBody>("FuzzBindingBody")
            .Field("email", "Email", &FuzzBindingBody::Email, "omitempty,email")
            .Field("url", "URL", &FuzzBindingBody::URL, "omitempty,url")
            .Field("uri", "URI", &FuzzBindingBody::URI, "omitempty,uri")
            .Field("uuid", "UUID", &FuzzBindingBody::UUID, "omitempty,uuid")
            .Field("ip", "IP", &FuzzBindingBody::IP, "omitempty,ip")
            .Field("ipv4", "IPv4", &FuzzBindingBody::IPv4, "omitempty,ipv4")
            .Field("ipv6", "IPv6", &FuzzBindingBody::IPv6, "omitempty,ipv6")
            .Field("host", "Host", &FuzzBindingBody::Host, "omitempty,hostname")
            .Field("status", "Status", &FuzzBindingBody::Status, "omitempty,oneof=active inactive")
            .Field("code", "Code", &FuzzBindingBody::Code, "omitempty,len=6,numeric")
            .Field("alpha", "Alpha", &FuzzBindingBody::Alpha, "omitempty,alpha")
            .Field("exact", "Exact", &FuzzBindingBody::Exact, "omitempty,ne=no,eq=yes")
            .Field("flag", "Flag", &FuzzBindingBody::Flag)
            .Field("count", "Count", &FuzzBindingBody::Count, "gte=0,lte=100")
            .Field("big", "Big", &FuzzBindingBody::Big, "", "required")
            .Field("small", "Small", &FuzzBindingBody::Small, "omitempty,gt=-10,lt=10")
            .Field("unsigned", "Unsigned", &FuzzBindingBody::Unsigned)
            .Field("port", "Port", &FuzzBindingBody::Port, "omitempty,min=1")
            .Field("id", "ID", &FuzzBindingBody::ID)
            .Field("ratio", "Ratio", &FuzzBindingBody::Ratio)
            .Field("note", "Note", &FuzzBindingBody::Note, "omitempty,max=10,freetext")
            .Field("limit", "Limit", &FuzzBindingBody::Limit, "omitempty,min=1,max=100")
            .Field("items", "Items", &FuzzBindingBody::Items, "omitempty,max=4,dive")
            .Field("main", "Main", &FuzzBindingBody::Main, "required")
            .Field("ports", "Ports", &FuzzBindingBody::Ports, "omitempty,dive,min=1")
            .Field("labels", "Labels", &FuzzBindingBody::Labels, "omitempty,dive,max=8")
            .Field("numbers", "Numbers", &FuzzBindingBody::Numbers, "omitempty,max=8,dive,gt=-5,lt=1000")
            .Field("extra", "Extra", &FuzzBindingBody::Extra)
            .Field("route", "Route", &FuzzBindingBody::Route);
    return schema;
  }
};

constexpr std::string_view kJSONTarget = "json_binding";

// The longest line of a refusal: two paths that each hold a key cut to 64
// characters of up to 4 bytes, and the words around them.
constexpr std::size_t kMaxRefusalLine = 1024;

void CheckUntrustedJSON(std::string_view text) {
  const nlohmann::json value = utils::ParseUntrustedJSON(text);
  if (utils::NestsDeeperThan(text)) {
    Expect(value.is_discarded(), kJSONTarget, "a text nested too deep was read");
  }
  if (value.is_discarded()) return;
  Expect(JSONDepth(value) <= utils::kMaxJSONDepth, kJSONTarget, "a value deeper than the limit was built");
  Expect(nlohmann::json::accept(text), kJSONTarget, "a text the JSON reader refuses was read");

  // What an answer writes of it reads back as the same value, with nothing
  // a page would take for markup.
  const std::string written = utils::DumpJSON(value);
  Expect(written.find_first_of("<>&") == std::string::npos, kJSONTarget, "markup characters written raw");
  const nlohmann::json again = utils::ParseUntrustedJSON(written);
  Expect(!again.is_discarded(), kJSONTarget, "the written JSON does not read back");
  // Texts that were not UTF-8 come back repaired, so only valid ones must
  // round-trip exactly.
  if (!again.is_discarded() && written == utils::DumpJSON(again)) return;
  Finding(kJSONTarget, "the written JSON reads back as another value: " + written);
}

void CheckBinding(std::string_view text) {
  FuzzBindingBody body;
  const std::optional<std::string> refused = ::tavok::interfaces::http::BindJSONText(text, body);
  if (refused) {
    Expect(!refused->empty(), kJSONTarget, "a body was refused without a reason");
    // What a refusal repeats of the body (keys, digits) is cut short: no
    // line of it runs long, however long the body.
    std::size_t start = 0;
    while (start <= refused->size()) {
      const std::size_t end = std::min(refused->find('\n', start), refused->size());
      Expect(end - start <= kMaxRefusalLine, kJSONTarget, "a refusal repeats a piece of the body whole");
      start = end + 1;
    }
    return;
  }
  // A bound body meets its binding rules.
  Expect(body.Status.empty() || body.Status == "active" || body.Status == "inactive", kJSONTarget, "oneof broken");
  Expect(body.Count >= 0 && body.Count <= 100, kJSONTarget, "gte/lte broken");
  Expect(body.Small == 0 || (body.Small > -10 && body.Small < 10), kJSONTarget, "gt/lt broken");
  Expect(body.Code.empty() || (body.Code.size() == 6 && body.Code.find_first_not_of("0123456789") == std::string::npos),
         kJSONTarget, "len/numeric broken");
  Expect(body.Exact.empty() || body.Exact == "yes", kJSONTarget, "eq broken");
  Expect(!body.Limit || (*body.Limit >= 1 && *body.Limit <= 100), kJSONTarget, "min/max of an optional broken");
  Expect(!body.Main.Name.empty(), kJSONTarget, "required record field broken");
  Expect(unicode::IsNameText(body.Main.Name), kJSONTarget, "nocontrol broken");
  Expect(!body.Note || unicode::IsFreeText(*body.Note), kJSONTarget, "freetext broken");
  Expect(!body.Items || body.Items->size() <= 4, kJSONTarget, "list max broken");
  if (body.Items) {
    for (const auto& item : *body.Items) Expect(!item.Name.empty(), kJSONTarget, "dive into records broken");
  }
  for (const auto& [key, port] : body.Ports) Expect(port >= 1, kJSONTarget, "dive into a map broken");
  Expect(body.Numbers.size() <= 8, kJSONTarget, "list max broken");
  for (std::int64_t n : body.Numbers) Expect(n > -5 && n < 1000, kJSONTarget, "dive into a list broken");
  // The validation rules answer without throwing.
  (void)utils::ValidateStruct(body);
}

// The name rule is the stricter of the text rules: what it keeps, the
// free-text rule and the printable test keep too. What it keeps is whole:
// no invisible character of a name leans on what stands outside it, so two
// names with a space between them make a name (the empty text is no name
// to join: the space would stand at an end), and the words of a name, cut
// at its blanks, are names.
// A piece of input as answers and records repeat it: the text itself up to
// 64 characters, else a start of it and "…", valid where the text was.
void CheckEcho(std::string_view text) {
  const std::string shown = utils::Echo(text);
  if (shown == text) {
    Expect(utils::CharacterCount(text) <= utils::kEchoCharacters, kJSONTarget, "a long text echoed whole");
    return;
  }
  constexpr std::string_view kEllipsis = "\u2026";
  const bool cut = shown.size() >= kEllipsis.size() && shown.ends_with(kEllipsis) &&
                   text.starts_with(std::string_view(shown).substr(0, shown.size() - kEllipsis.size()));
  Expect(cut, kJSONTarget, "an echo is not a start of the text and an ellipsis");
  Expect(utils::CharacterCount(shown) == utils::kEchoCharacters + 1, kJSONTarget, "an echo cut at another length");
  if (unicode::ToValidUTF8(text) == text) {
    Expect(unicode::ToValidUTF8(shown) == shown, kJSONTarget, "an echo split a character");
  }
}

void CheckTextRules(std::string_view text) {
  if (!unicode::IsNameText(text)) return;
  Expect(unicode::IsPrintableText(text) && unicode::IsFreeText(text), kJSONTarget,
         "a name the other text rules refuse");
  if (text.empty()) return;
  const std::string twice = std::string(text) + " " + std::string(text);
  Expect(unicode::IsNameText(twice), kJSONTarget, "two names with a space between them are not a name");
  for (const std::string& word : unicode::Fields(text)) {
    Expect(unicode::IsNameText(word), kJSONTarget, "a word of a name is not a name");
  }
}

}  // namespace

int FuzzJSONBinding(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = InputText(data, size);
  CheckUntrustedJSON(text);
  CheckBinding(text);
  CheckTextRules(text);
  CheckEcho(text);
  return 0;
}

}  // namespace tavok::fuzz
