/*
 * Decides whether one version text is newer than another and supplies the text built into the
 * program. HasNewerVersion settles empty and "dev" inputs first, then passes both texts through
 * Normalize and Parse and hands the results to Compare. Parsing splits a text into views without
 * copying or converting to integers, so numbers of any length compare without overflow. Build
 * metadata is checked for form but not kept, so it has no effect on the order.
 */
#include "internal/shared/version/version.hpp"

#include <optional>
#include <vector>

namespace tavok::shared::version {
namespace {

#ifdef TAVOK_VERSION_TEXT
constexpr std::string_view kBuildVersion = TAVOK_VERSION_TEXT;
#else
constexpr std::string_view kBuildVersion = "";
#endif

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty string as well, so callers rule that out: IsNumber tests for it, and Parse
// rejects empty identifiers before they get here.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A decimal without leading zeros ("0" itself allowed).
bool IsNumber(std::string_view s) { return !s.empty() && AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Compares two numbers of any length, as written (no leading zeros).
int CompareNumbers(std::string_view a, std::string_view b) {
  // With no leading zeros the longer number is the larger: "10" beats "9" here, though as text it
  // would sort first. Equal lengths fall through to a text comparison, which then matches numeric
  // order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// The views point into the text given to Parse, or at a literal "0" for a missing part. An empty
// prerelease list means a release.
struct SemVer {
  std::string_view major, minor, patch;
  std::vector<std::string_view> prerelease;
};

// Returns at least one part and keeps empty ones: "1..2" gives "1", "", "2". Parse relies on this
// to reject stray dots.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "vMAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" after Semantic Versioning 2.0.0,
// plus the bare short forms "vMAJOR" and "vMAJOR.MINOR" (missing parts 0).
std::optional<SemVer> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);

  bool has_build = false;
  // The build part comes off before the search for '-', since it may contain dashes itself:
  // "v1.0.0+a-b" has no pre-release.
  if (const auto plus = v.find('+'); plus != std::string_view::npos) {
    const std::string_view build = v.substr(plus + 1);
    has_build = true;
    v = v.substr(0, plus);
    for (std::string_view ident : Split(build, '.')) {
      if (ident.empty()) return std::nullopt;
      for (char c : ident) {
        if (!IsIdentChar(c)) return std::nullopt;
      }
    }
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; "v1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    has_pre = true;
  }

  const std::vector<std::string_view> core = Split(v, '.');
  if (core.size() > 3) return std::nullopt;
  for (std::string_view n : core) {
    if (!IsNumber(n)) return std::nullopt;
  }
  // The short forms carry neither pre-release nor build.
  if (core.size() < 3 && (has_pre || has_build)) return std::nullopt;

  SemVer out;
  out.major = core[0];
  out.minor = core.size() > 1 ? core[1] : "0";
  out.patch = core.size() > 2 ? core[2] : "0";
  if (has_pre) {
    // For "v1.2.3-" the split yields one empty identifier, so the dangling dash is refused.
    for (std::string_view ident : Split(pre, '.')) {
      if (ident.empty()) return std::nullopt;
      for (char c : ident) {
        if (!IsIdentChar(c)) return std::nullopt;
      }
      // "rc.01" fails here, while "0a" passes because it is not all digits.
      if (AllDigits(ident) && !IsNumber(ident)) return std::nullopt;
      out.prerelease.push_back(ident);
    }
  }
  return out;
}

// Precedence of two pre-release identifiers: numeric ones compare as
// numbers and sort before alphanumeric ones, which compare in ASCII order.
int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_num = AllDigits(a);
  const bool b_num = AllDigits(b);
  if (a_num && b_num) return CompareNumbers(a, b);
  if (a_num != b_num) return a_num ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int Compare(const SemVer& a, const SemVer& b) {
  if (int c = CompareNumbers(a.major, b.major)) return c;
  if (int c = CompareNumbers(a.minor, b.minor)) return c;
  if (int c = CompareNumbers(a.patch, b.patch)) return c;
  // A release orders after any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  // When all shared identifiers match, the shorter list sorts first: alpha before alpha.1.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string_view Current() { return kBuildVersion.empty() ? std::string_view("dev") : kBuildVersion; }

std::string Normalize(std::string_view version) {
  if (version.empty()) return {};
  std::string out(TrimSpace(version));
  // Whitespace-only input becomes "v", which Parse rejects.
  if (out.empty() || out[0] != 'v') out.insert(out.begin(), 'v');
  return out;
}

bool HasNewerVersion(std::string_view current, std::string_view latest) {
  if (latest.empty()) return false;
  if (current.empty() || current == "dev") return true;
  // Parse keeps views into its input: hold the normalised texts here.
  const std::string current_text = Normalize(current);
  const std::string latest_text = Normalize(latest);
  const auto cur = Parse(current_text);
  // An unreadable current version counts as outdated whatever the latest text holds; an unreadable
  // latest one, below, yields false.
  if (!cur) return true;
  const auto lat = Parse(latest_text);
  return lat && Compare(*cur, *lat) < 0;
}

}  // namespace tavok::shared::version
