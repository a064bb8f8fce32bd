/*
 * Each function starts one Beast or Asio operation and returns at once, moving `done` into it as
 * the completion handler. Streams, messages, parsers and serializers are passed on by reference,
 * so the caller keeps them alive until `done` runs.
 */
#include "runtime/beast_ops.h"

#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quor::runtime::beast_ops {

// The caller's parser keeps the limits set on it beforehand. The buffer may end up holding bytes
// past this message, so the next read on the stream needs the same buffer.
void async_read(Stream& stream, boost::beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                IoDone done) {
  http::async_read(stream, buffer, parser, std::move(done));
}

// Here Beast parses with a parser of its own, under its default limits, and fills `request` once
// the message is complete.
void async_read(Stream& stream, boost::beast::flat_buffer& buffer, http::request<http::string_body>& request,
                IoDone done) {
  http::async_read(stream, buffer, request, std::move(done));
}

void async_write(Stream& stream, http::response<http::string_body>& response, IoDone done) {
  http::async_write(stream, response, std::move(done));
}

void async_write(Stream& stream, http::response<http::span_body<const char>>& response, IoDone done) {
  http::async_write(stream, response, std::move(done));
}

// Sends the header alone; the body has to follow through separate writes.
void async_write_header(Stream& stream, http::response_serializer<http::span_body<const char>>& serializer,
                        IoDone done) {
  http::async_write_header(stream, serializer, std::move(done));
}

void async_write_header(Stream& stream, http::response_serializer<http::empty_body>& serializer, IoDone done) {
  http::async_write_header(stream, serializer, std::move(done));
}

void async_write(Stream& stream, const std::vector<boost::asio::const_buffer>& buffers, IoDone done) {
  boost::asio::async_write(stream, buffers, std::move(done));
}

void async_write(Stream& stream, boost::asio::const_buffer bytes, IoDone done) {
  boost::asio::async_write(stream, bytes, std::move(done));
}

// Framing adds the size in hex and two line ends: 26 bytes go out as "1a", CRLF, the bytes, CRLF,
// and `done` counts 32. `bytes` must not be empty, as a chunk of size 0 ends the body.
void async_write_chunk(Stream& stream, boost::asio::const_buffer bytes, IoDone done) {
  boost::asio::async_write(stream, http::make_chunk(bytes), std::move(done));
}

void async_write_last_chunk(Stream& stream, IoDone done) {
  boost::asio::async_write(stream, http::make_chunk_last(), std::move(done));
}

// Answers an upgrade request that was already read as HTTP, so nothing more is read for the
// handshake.
void async_accept(WsStream& ws, const http::request<http::string_body>& request, Done done) {
  ws.async_accept(request, std::move(done));
}

void async_read(WsStream& ws, boost::beast::flat_buffer& buffer, IoDone done) {
  ws.async_read(buffer, std::move(done));
}

// May complete in the middle of a message, unlike async_read, which waits for a whole one.
void async_read_some(WsStream& ws, boost::beast::flat_buffer& buffer, size_t limit, IoDone done) {
  ws.async_read_some(buffer, limit, std::move(done));
}

void async_write(WsStream& ws, boost::asio::const_buffer bytes, IoDone done) {
  ws.async_write(bytes, std::move(done));
}

void async_close(WsStream& ws, const boost::beast::websocket::close_reason& reason, Done done) {
  ws.async_close(reason, std::move(done));
}

}  // namespace quor::runtime::beast_ops
