#include "runtime/http_compression.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <brotli/encode.h>
#include <zlib.h>

namespace quor::runtime {
namespace {

namespace http = boost::beast::http;

constexpr size_t kMinBodyBytes = 32;
// Quality for bodies built on every request: the higher levels cost far more
// time than they save in bytes on the large NDJSON streams.
constexpr int kBrotliQuality = 4;

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"), 1 without one.
double quality(std::string_view params) {
  const auto q = params.find("q=");
  if (q == std::string_view::npos) return 1.0;
  const std::string value(params.substr(q + 2));
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  return end == value.c_str() ? 0.0 : v;
}

std::optional<std::string> zlib_compress(std::string_view body, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Gzip: return "gzip";
    case ContentCoding::Deflate: return "deflate";
  }
  return "identity";
}

std::optional<ContentCoding> choose_coding(std::string_view accept_encoding) {
  // The codings in the order that breaks a tie, and the names of each
  // ("x-gzip" is an alias of gzip: naming either names the coding).
  constexpr std::array<ContentCoding, 3> kCodings = {ContentCoding::Brotli, ContentCoding::Gzip,
                                                     ContentCoding::Deflate};
  constexpr std::array<std::pair<std::string_view, size_t>, 4> kNames = {
      {{"br", 0}, {"gzip", 1}, {"x-gzip", 1}, {"deflate", 2}}};
  std::array<double, kCodings.size()> q{};
  double wildcard = 0;
  bool wildcard_seen = false;
  std::array<bool, kCodings.size()> named{};
  size_t pos = 0;
  while (pos <= accept_encoding.size()) {
    const size_t end = std::min(accept_encoding.find(',', pos), accept_encoding.size());
    const std::string_view element = accept_encoding.substr(pos, end - pos);
    const size_t semi = element.find(';');
    const std::string name = lower_trimmed(element.substr(0, semi));
    const double value = semi == std::string_view::npos ? 1.0 : quality(element.substr(semi + 1));
    for (const auto& [text, i] : kNames) {
      if (name != text) continue;
      q[i] = named[i] ? std::max(q[i], value) : value;
      named[i] = true;
    }
    if (name == "*") {
      wildcard = value;
      wildcard_seen = true;
    }
    pos = end + 1;
  }
  std::optional<ContentCoding> best;
  double best_q = 0;
  for (size_t i = 0; i < kCodings.size(); ++i) {
    const double v = named[i] ? q[i] : (wildcard_seen ? wildcard : 0.0);
    if (v > best_q) {
      best_q = v;
      best = kCodings[i];
    }
  }
  return best;
}

bool compressible(std::string_view content_type, size_t body_size) {
  if (body_size < kMinBodyBytes) return false;
  const std::string type = lower_trimmed(content_type.substr(0, content_type.find(';')));
  if (type.rfind("application/grpc", 0) == 0 && type.rfind("application/grpc-web", 0) != 0) return false;
  if (type == "text/event-stream") return false;
  if (type.rfind("image/", 0) == 0 && type != "image/svg+xml") return false;
  return true;
}

std::optional<std::string> compress_body(std::string_view body, ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip:
      return zlib_compress(body, 15 + 16);
    case ContentCoding::Deflate:
      // The "deflate" coding is the zlib format (RFC 1950), not a raw stream.
      return zlib_compress(body, 15);
    case ContentCoding::Brotli: {
      size_t size = BrotliEncoderMaxCompressedSize(body.size());
      if (size == 0) return std::nullopt;
      std::string out(size, '\0');
      if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                 reinterpret_cast<const uint8_t*>(body.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
      out.resize(size);
      return out;
    }
  }
  return std::nullopt;
}

namespace {

// Names the coding of a compressed body and that the answer varies with Accept-Encoding.
void mark_encoded(HttpResponse& response, ContentCoding coding) {
  const std::string_view name = coding_name(coding);
  response.set(http::field::content_encoding, boost::beast::string_view(name.data(), name.size()));
  const auto vary = response.find(http::field::vary);
  if (vary == response.end()) {
    response.set(http::field::vary, "accept-encoding");
  } else {
    response.set(http::field::vary, std::string(vary->value()) + ", accept-encoding");
  }
}

}  // namespace

void compress_response(HttpResponse& response, std::string_view accept_encoding) {
  if (response.find(http::field::content_encoding) != response.end()) return;
  const auto coding = choose_coding(accept_encoding);
  const auto type = response.find(http::field::content_type);
  const std::string_view content_type =
      type == response.end() ? std::string_view() : std::string_view(type->value().data(), type->value().size());
  if (!coding || !compressible(content_type, response.body().size())) return;
  auto compressed = compress_body(response.body(), *coding);
  if (!compressed) return;
  response.body() = std::move(*compressed);
  mark_encoded(response, *coding);
}

void CompressingRouter::compress_shared(HttpReply& reply, std::string_view accept_encoding) {
  HttpResponse& response = reply.response;
  if (response.find(http::field::content_encoding) != response.end()) return;
  const auto coding = choose_coding(accept_encoding);
  const auto type = response.find(http::field::content_type);
  const std::string_view content_type =
      type == response.end() ? std::string_view() : std::string_view(type->value().data(), type->value().size());
  if (!coding || !compressible(content_type, reply.shared_body->size())) return;
  Memo& memo = memos_[static_cast<size_t>(*coding)];
  std::shared_ptr<const std::string> compressed;
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    if (memo.source.lock() != reply.shared_body) {
      auto made = compress_body(*reply.shared_body, *coding);
      memo.compressed = made ? std::make_shared<const std::string>(std::move(*made)) : nullptr;
      memo.source = reply.shared_body;
    }
    compressed = memo.compressed;
  }
  if (!compressed) return;
  reply.shared_body = std::move(compressed);
  mark_encoded(response, *coding);
}

void CompressingRouter::route(const HttpRequest& request, const RequestContext& context, Reply reply) {
  const auto accept = request.find(http::field::accept_encoding);
  if (accept == request.end()) return inner_.route(request, context, std::move(reply));
  inner_.route(request, context, [this, accept = std::string(accept->value()), reply = std::move(reply)](HttpReply r) {
    if (r.upgrade) return reply(std::move(r));
    if (r.shared_body) {
      compress_shared(r, accept);
    } else {
      compress_response(r.response, accept);
    }
    reply(std::move(r));
  });
}

}  // namespace quor::runtime
