/*
 * Writes the access and refresh tokens as cookies and reads them back from requests. Setting and
 * clearing both go through AuthCookieHeader, so the two kinds of header differ only in value and
 * age. Values are query-escaped there and unescaped in GetTokenFromCookie, so the two must change
 * together.
 */
#include "internal/interfaces/http/cookies.hpp"

#include <optional>
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http {

namespace {

// Path attribute text: ";" and control bytes would end or corrupt the header.
std::string CleanPath(std::string_view path) {
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Unwanted bytes are dropped and the rest is kept: "/a;b" becomes "/ab".
    if (c >= 0x20 && c < 0x7F && c != ';') out.push_back(ch);
  }
  return out;
}

// A usable Domain attribute value, without a leading dot; empty when the
// configured text is not a host name or address.
std::string CleanDomain(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  // Checked after the dot is removed, so "." alone also counts as not configured.
  if (domain.empty() || domain.size() > 255) return {};
  for (char c : domain) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == ':';
    // One bad character discards the whole domain, since removing just that character could name a
    // different host.
    if (!ok) return {};
  }
  return std::string(domain);
}

std::string_view SameSiteText(const std::string& mode) {
  if (mode == "Strict") return "Strict";
  if (mode == "None") return "None";
  return "Lax";
}

}  // namespace

std::string AuthCookieHeader(const shared::config::CookieConfig& cfg, std::string_view name, std::string_view value,
                             std::int64_t max_age) {
  std::string out;
  out.reserve(160);
  out.append(name).append("=").append(shared::utils::QueryEscape(value));
  const std::string path = CleanPath(cfg.Path.empty() ? std::string_view("/") : std::string_view(cfg.Path));
  if (!path.empty()) out.append("; Path=").append(path);
  const std::string domain = CleanDomain(cfg.Domain);
  // Without a Domain attribute the browser sends the cookie back only to the host that set it.
  if (!domain.empty()) out.append("; Domain=").append(domain);
  if (max_age > 0) {
    out.append("; Max-Age=").append(std::to_string(max_age));
  } else if (max_age < 0) {
    out.append("; Max-Age=0");
  }
  out.append("; HttpOnly");
  if (cfg.Secure) out.append("; Secure");
  out.append("; SameSite=").append(SameSiteText(cfg.SameSite));
  return out;
}

void SetAuthCookies(Context& c, const shared::config::CookieConfig& cfg, std::string_view access_token,
                    std::string_view refresh_token, std::int64_t access_max_age, std::int64_t refresh_max_age) {
  // Each cookie needs a Set-Cookie header of its own, hence two added headers rather than one
  // joined value.
  c.AddHeader("Set-Cookie", AuthCookieHeader(cfg, kAccessTokenCookie, access_token, access_max_age));
  c.AddHeader("Set-Cookie", AuthCookieHeader(cfg, kRefreshTokenCookie, refresh_token, refresh_max_age));
}

void ClearAuthCookies(Context& c, const shared::config::CookieConfig& cfg) {
  // Browsers match a cookie by name, domain and path, so clearing needs the same settings the
  // cookie was set with; otherwise the old one would stay.
  c.AddHeader("Set-Cookie", AuthCookieHeader(cfg, kAccessTokenCookie, "", -1));
  c.AddHeader("Set-Cookie", AuthCookieHeader(cfg, kRefreshTokenCookie, "", -1));
}

std::string GetTokenFromCookie(const Context& c, std::string_view name) {
  auto raw = c.Cookie(name);
  if (!raw || raw->empty()) return {};
  auto value = shared::utils::QueryUnescape(*raw);
  return value ? std::move(*value) : std::string();
}

}  // namespace tavok::interfaces::http
