#pragma once

// The status line and headers the server writes itself: a response's head
// from its context, an event stream's, and the plain answers to requests it
// refuses before any handler sees them.

#include <string>
#include <string_view>

#include "internal/interfaces/http/request_context.hpp"

namespace tavok::interfaces::http::server::detail {

// The Date header, formatted once per second per thread.
std::string_view HttpDate();

void AppendStatusLine(std::string& out, int status);

// Header values never carry line breaks onto the wire.
void AppendHeader(std::string& out, std::string_view name, std::string_view value);

// The response headers a handler set, but those the server writes itself
// from the framing it chose; `has_date` tells whether a Date was among them.
void AppendUserHeaders(std::string& out, const Context& c, bool& has_date);

// Whether the handler asked to close the connection after the response.
bool WantsClose(const Context& c);

// The status line and headers of a response. The body, when one goes out,
// is left in the context and written as a second buffer (an answer of
// several kilobytes is not copied behind its head).
std::string SerializeHead(const Context& c, bool head, bool close, int request_version, bool& with_body);

// A plain-text answer the server gives on its own (bad requests).
std::string PlainAnswer(int status, std::string_view text);

}  // namespace tavok::interfaces::http::server::detail
