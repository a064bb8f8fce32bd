// Response compression of the HTTP side: a router wrapper that compresses a
// response body with Brotli, gzip or deflate, as the request's Accept-Encoding
// allows ("br", "gzip" or its alias "x-gzip", "deflate"; no other coding is
// offered).
//
// A body is compressed when it is at least 32 bytes long, has no encoding
// yet, and its content type is not gRPC (gRPC-Web is compressed), not an
// event stream and not an image other than SVG. Among the accepted codings
// the highest quality value wins; on a tie Brotli, then gzip, then deflate.
// Compression runs on the thread that produced the reply, so that large
// bodies built on the blocking pool are compressed there too. Stateless apart
// from the wrapped router; thread-safe when it is.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/http_listener.h"

namespace quor::runtime {

enum class ContentCoding { Brotli, Gzip, Deflate };

// The Content-Encoding name of a coding ("br", "gzip", "deflate").
std::string_view coding_name(ContentCoding coding);

// The coding to use for an Accept-Encoding value, or none (identity).
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);

// Whether a response of this content type and body size is compressed.
bool compressible(std::string_view content_type, size_t body_size);

// The body in the coding, or none when the encoder failed.
std::optional<std::string> compress_body(std::string_view body, ContentCoding coding);

// A compressor of one coding fed a body piece by piece: each piece's output
// is flushed, so that a client can decode everything it has received; the
// call with `last` ends the coded stream. None when the coder failed.
class StreamEncoder {
 public:
  static std::unique_ptr<StreamEncoder> create(ContentCoding coding);
  virtual ~StreamEncoder() = default;
  virtual std::optional<std::string> encode(std::string_view piece, bool last) = 0;
};

// Compresses `response` in place for a request with this Accept-Encoding
// value when the rules above allow it.
void compress_response(HttpResponse& response, std::string_view accept_encoding);

// A shared body (HttpReply::shared_body) is compressed once per coding and
// the result kept while that body is the latest one seen: every request for
// the same cached body gets the same compressed text, computed by the first
// of them while the others wait. A growing body is likewise compressed once
// per coding, piece by piece as it grows, into a growing body that all its
// readers of that coding share; the compressed body is kept while its source
// lives (a body kept in a cache is thus compressed once per coding, however
// many other bodies are asked for in between).
class CompressingRouter : public HttpRouter {
 public:
  explicit CompressingRouter(HttpRouter& inner) : inner_(inner) {}
  void route(const HttpRequest& request, const RequestContext& context, Reply reply) override;

 private:
  struct Memo {
    std::mutex mutex;
    std::weak_ptr<const std::string> source;
    std::shared_ptr<const std::string> compressed;  // null: the coder failed
  };
  struct GrowingMemo {
    std::mutex mutex;
    // Sources that still live, each with its compressed body.
    std::vector<std::pair<std::weak_ptr<GrowingBody>, std::shared_ptr<GrowingBody>>> entries;
  };
  void compress_shared(HttpReply& reply, std::string_view accept_encoding);
  void compress_growing(HttpReply& reply, std::string_view accept_encoding);

  HttpRouter& inner_;
  std::array<Memo, 3> memos_;  // by ContentCoding: Brotli, Gzip, Deflate
  std::array<GrowingMemo, 3> growing_memos_;
};

}  // namespace quor::runtime
