// The asynchronous Boost.Beast operations the server's HTTP and WebSocket
// sessions start, as plain functions compiled once in beast_ops.cc.
//
// Each Beast operation is a template on its completion handler, and each
// distinct lambda at a call site instantiated the whole composed operation
// again (parser, serializer, frame codec) in the caller's translation unit:
// that was most of what the listener and session sources cost to compile.
// Here every handler is a std::function of one type, so each operation is
// instantiated once, for the stream and message types the server uses, and
// callers include no operation code at all. The handlers are invoked exactly
// as before: none of them has an executor or allocator of its own, so the
// operation still runs on the stream's executor.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

namespace quor::runtime::beast_ops {

namespace http = boost::beast::http;

using Stream = boost::beast::tcp_stream;
// Without permessage-deflate: the server never offers it, and a stream
// built for it compiles (and carries) a whole deflate codec that no
// connection would use. Frames that claim compression are refused alike.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
// Called with the result and the bytes moved.
using IoDone = std::function<void(boost::beast::error_code, size_t)>;
// Called with the result.
using Done = std::function<void(boost::beast::error_code)>;

// HTTP on a TCP stream.
void async_read(Stream& stream, boost::beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                IoDone done);
void async_read(Stream& stream, boost::beast::flat_buffer& buffer, http::request<http::string_body>& request,
                IoDone done);
void async_write(Stream& stream, http::response<http::string_body>& response, IoDone done);
void async_write(Stream& stream, http::response<http::span_body<const char>>& response, IoDone done);
void async_write_header(Stream& stream, http::response_serializer<http::span_body<const char>>& serializer,
                        IoDone done);
void async_write_header(Stream& stream, http::response_serializer<http::empty_body>& serializer, IoDone done);

// Raw bytes on a TCP stream: whole, as one chunk of a chunked body, or the
// chunked body's last chunk. The buffers are copied, not the bytes: those
// must live until `done`.
void async_write(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers, IoDone done);
void async_write(Stream& stream, boost::asio::const_buffer bytes, IoDone done);
void async_write_chunk(Stream& stream, boost::asio::const_buffer bytes, IoDone done);
void async_write_last_chunk(Stream& stream, IoDone done);

// WebSocket on a TCP stream. `request` and the buffers must live until `done`.
void async_accept(WsStream& ws, const http::request<http::string_body>& request, Done done);
void async_read(WsStream& ws, boost::beast::flat_buffer& buffer, IoDone done);
void async_read_some(WsStream& ws, boost::beast::flat_buffer& buffer, size_t limit, IoDone done);
void async_write(WsStream& ws, boost::asio::const_buffer bytes, IoDone done);
void async_close(WsStream& ws, const boost::beast::websocket::close_reason& reason, Done done);

}  // namespace quor::runtime::beast_ops
