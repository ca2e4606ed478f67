#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Pieces shared by the share links of every protocol. Client applications
// parse these lines, so every byte counts.
namespace tavok::domain::node::valueobjects::share_link {

// A query component: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte "%XX" with upper-case hex (multi-byte characters byte by
// byte).
std::string Escape(std::string_view value);

// Userinfo of a link: like Escape, but a space is "%20", since "+" is a
// literal plus in that part of a URI.
std::string EscapeUserinfo(std::string_view value);

// The remarks fragment: like Escape, but a space is "%20". Clients decode
// a fragment as a URI component, where "+" stays a plus, so only "%20"
// gives every client the name's space back.
std::string EscapeFragment(std::string_view remarks);

// "host:port", with an IPv6 address in brackets so that its colons cannot
// be read as the port separator.
std::string HostPort(std::string_view address, std::uint16_t port);

// The query parameters of a link in the order they are added; values are
// written as given, so callers escape what needs escaping.
class Query {
 public:
  Query& Add(std::string_view name, std::string_view value);
  bool Empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// scheme "://" userinfo "@" host ":" port ["?" query] ["#" EscapeFragment(remarks)].
// The userinfo is written as given.
std::string Build(std::string_view scheme, std::string_view userinfo, std::string_view address, std::uint16_t port,
                  const Query& query, std::string_view remarks);

}  // namespace tavok::domain::node::valueobjects::share_link
