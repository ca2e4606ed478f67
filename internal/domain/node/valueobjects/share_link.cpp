/*
 * Assembles share links from scheme, credentials, address, query and remarks. Build escapes only
 * the remarks; credentials and query values go in as given, so callers must escape them
 * beforehand.
 */
#include "internal/domain/node/valueobjects/share_link.hpp"

#include "internal/shared/utils/strings.hpp"

namespace tavok::domain::node::valueobjects::share_link {

std::string Escape(std::string_view value) { return ::tavok::shared::utils::QueryEscape(value); }

namespace {

// Escape with a space as "%20".
std::string EscapeSpaceAsPercent(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == ' ') {
      out += "%20";
    } else {
      // Escaping byte by byte works because percent-encoding is defined on bytes, so a multi-byte
      // UTF-8 character comes out as several escapes.
      out += Escape(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace

std::string EscapeUserinfo(std::string_view value) { return EscapeSpaceAsPercent(value); }

std::string EscapeFragment(std::string_view remarks) { return EscapeSpaceAsPercent(remarks); }

std::string HostPort(std::string_view address, std::uint16_t port) {
  std::string out;
  // A colon marks a bare IPv6 address, whose brackets keep it apart from the port: "::1" with 443
  // gives "[::1]:443". An address already in brackets is left alone.
  const bool ipv6 = address.find(':') != std::string_view::npos && !address.starts_with('[');
  if (ipv6) out.push_back('[');
  out += address;
  if (ipv6) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

Query& Query::Add(std::string_view name, std::string_view value) {
  if (!text_.empty()) text_.push_back('&');
  text_ += name;
  text_.push_back('=');
  text_ += value;
  return *this;
}

std::string Build(std::string_view scheme, std::string_view userinfo, std::string_view address, std::uint16_t port,
                  const Query& query, std::string_view remarks) {
  std::string out(scheme);
  out += "://";
  out += userinfo;
  out.push_back('@');
  out += HostPort(address, port);
  // Empty parts are left out together with their "?" or "#".
  if (!query.Empty()) {
    out.push_back('?');
    out += query.Text();
  }
  if (!remarks.empty()) {
    out.push_back('#');
    out += EscapeFragment(remarks);
  }
  return out;
}

}  // namespace tavok::domain::node::valueobjects::share_link
