#pragma once

// Private to the HTTP layer and the websocket code that takes connections
// over from it: outside http/server/'s own headers, this is the only header
// that names Beast types.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tavok::interfaces::http::server {

// What the `void* transport` argument of an UpgradeFunc points to.
//
// The connection hands itself over after the request's chain has returned
// without writing a response: `stream` is its socket (no timeouts armed, its
// executor is the connection's strand) and `buffer` holds any bytes the
// client sent after the request. Both are valid only during the call: the
// callback must move them out (for example into a
// boost::beast::websocket::stream<boost::beast::tcp_stream>) before it
// returns, or the connection is closed when the call ends. The HTTP layer
// has written nothing for this request; answering the upgrade is up to the
// callback.
struct UpgradeTransport {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
};

}  // namespace tavok::interfaces::http::server
