/*
 * Picks a coding from the client's Accept-Encoding and compresses a reply with zlib or Brotli
 * between the wrapped router and the connection that writes it. The router's route() wraps the
 * reply callback and sends each reply down one of three paths: a plain body is compressed in
 * place, a shared body through a one-entry memo per coding, a growing body through a stream
 * encoder fed piece by piece. The three paths make the same checks and mark the headers last, so a
 * refused or failed compression leaves a plain body as it was. The memos are the only state shared
 * between requests, each under its own mutex.
 */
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

// The test is "less than", so a body of exactly 32 bytes is compressed; the growing path passes
// this very value to get past the size check.
constexpr size_t kMinBodyBytes = 32;
// Quality for bodies built on every request: the higher levels cost far more
// time than they save in bytes on the large NDJSON streams.
constexpr int kBrotliQuality = 4;

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The q value of one Accept-Encoding element ("gzip;q=0.5"), 1 without one.
double quality(std::string_view params) {
  const auto q = params.find("q=");
  if (q == std::string_view::npos) return 1.0;
  // strtod needs a terminated string, which a string_view does not promise, so the value is
  // copied.
  const std::string value(params.substr(q + 2));
  char* end = nullptr;
  const double v = std::strtod(value.c_str(), &end);
  // When no number could be read the result is 0, which choose_coding treats as a refusal: "q=abc"
  // turns the coding off, while "q=0.5" gives 0.5.
  return end == value.c_str() ? 0.0 : v;
}

// One-shot compression. window_bits also picks the wrapper: 15 gives the zlib format, and 16 added
// to it gives a gzip header and trailer.
std::optional<std::string> zlib_compress(std::string_view body, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // The bound depends on the stream's settings, so it is asked for after the init. With that much
  // room a single Z_FINISH call can complete the stream, and no loop is needed.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Any code other than Z_STREAM_END means the output is incomplete, so it is dropped rather than
  // returned cut short.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Keeps one deflate state across calls, so later pieces can refer back to earlier text. Pieces
// must therefore come in order and one at a time, and the call with last set ends the stream.
class ZlibStream final : public StreamEncoder {
 public:
  explicit ZlibStream(int window_bits) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibStream() override {
    if (ok_) deflateEnd(&z_);
  }
  std::optional<std::string> encode(std::string_view piece, bool last) override {
    if (!ok_) return std::nullopt;
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    // A sync flush pushes out everything taken so far and ends on a byte boundary; Z_FINISH also
    // writes the trailer.
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const size_t have = out.size();
      // Each pass adds room for half the piece, but at least 64 KiB: a piece of 300,000 bytes gets
      // 150,000, one of 1,000 bytes gets 65,536. The unused tail is cut off again after the
      // deflate call.
      out.resize(have + std::max<size_t>(piece.size() / 2, 64 * 1024));
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(out.size() - have);
      const int rc = deflate(&z_, flush);
      out.resize(out.size() - z_.avail_out);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only says that no progress was possible, for instance when the previous pass
      // filled its output exactly and nothing was left to flush. It is not fatal.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      // Done with this piece when the output had room to spare.
      if (!last && z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class BrotliStream final : public StreamEncoder {
 public:
  BrotliStream() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    // Without this the encoder would run at its default quality, the highest and slowest.
    if (state_) BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, kBrotliQuality);
  }
  ~BrotliStream() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
  }
  std::optional<std::string> encode(std::string_view piece, bool last) override {
    if (!state_) return std::nullopt;
    std::string out;
    size_t avail_in = piece.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(piece.data());
    const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    for (;;) {
      // With no output space offered, the encoder keeps the result in its own buffer, and
      // BrotliEncoderTakeOutput hands it over below.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        return std::nullopt;
      size_t size = 0;
      // A size of 0 asks for all the output there is. The memory belongs to the encoder and holds
      // only until its next call, so it is copied at once.
      const uint8_t* produced = BrotliEncoderTakeOutput(state_, &size);
      out.append(reinterpret_cast<const char*>(produced), size);
      // A flush is over when the input is used up and no output is pending; a finish must also
      // have written the end of the stream.
      if (avail_in == 0 && !BrotliEncoderHasMoreOutput(state_) && (!last || BrotliEncoderIsFinished(state_))) break;
    }
    return out;
  }

 private:
  BrotliEncoderState* state_;
};

}  // namespace

std::unique_ptr<StreamEncoder> StreamEncoder::create(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli: return std::make_unique<BrotliStream>();
    case ContentCoding::Gzip: return std::make_unique<ZlibStream>(15 + 16);
    case ContentCoding::Deflate: return std::make_unique<ZlibStream>(15);
  }
  return nullptr;
}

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
  // The "<=" lets the last element through: in "gzip, br" the comma is at 4, the second pass runs
  // from 5 to 8, and pos becomes 9, which ends the loop. An empty value makes one pass that
  // matches nothing.
  while (pos <= accept_encoding.size()) {
    const size_t end = std::min(accept_encoding.find(',', pos), accept_encoding.size());
    const std::string_view element = accept_encoding.substr(pos, end - pos);
    const size_t semi = element.find(';');
    const std::string name = lower_trimmed(element.substr(0, semi));
    const double value = semi == std::string_view::npos ? 1.0 : quality(element.substr(semi + 1));
    for (const auto& [text, i] : kNames) {
      if (name != text) continue;
      // A coding named twice keeps its highest value: "gzip;q=0.2, x-gzip;q=0.7" gives gzip 0.7.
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
    // The wildcard counts only for codings not named. With "br;q=0, *" Brotli stays at 0, gzip and
    // deflate get 1, and gzip is chosen.
    const double v = named[i] ? q[i] : (wildcard_seen ? wildcard : 0.0);
    // Strictly greater, starting from 0: a coding with q=0 can't win, and on a tie the earlier one
    // stays.
    if (v > best_q) {
      best_q = v;
      best = kCodings[i];
    }
  }
  return best;
}

bool compressible(std::string_view content_type, size_t body_size) {
  if (body_size < kMinBodyBytes) return false;
  // Parameters are cut off first, so "image/svg+xml; charset=utf-8" still matches the SVG
  // exception. A missing content type arrives as an empty string and passes.
  const std::string type = lower_trimmed(content_type.substr(0, content_type.find(';')));
  // "application/grpc" is also a prefix of "application/grpc-web", so the second test is needed to
  // let the latter through.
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
      // size goes in as the buffer's capacity and comes back as the number of bytes written.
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
    // The old value is copied into a new string before set() replaces the field it points into.
    response.set(http::field::vary, std::string(vary->value()) + ", accept-encoding");
  }
}

}  // namespace

// Content-Length is not touched here; the connection works it out from the new body when it writes
// the response.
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
  // Indexed by the enum's value, so a new coding needs a larger array as well.
  Memo& memo = memos_[static_cast<size_t>(*coding)];
  std::shared_ptr<const std::string> compressed;
  {
    // Held while compressing, so that requests for the same body wait for one result; other
    // codings have their own mutex.
    std::lock_guard<std::mutex> lock(memo.mutex);
    // The weak pointer does not keep an old body alive, and once that body is gone it locks to
    // null, which can't equal the body at hand.
    if (memo.source.lock() != reply.shared_body) {
      auto made = compress_body(*reply.shared_body, *coding);
      memo.compressed = made ? std::make_shared<const std::string>(std::move(*made)) : nullptr;
      // Set even when the coder failed, so the same body isn't tried again on each request.
      memo.source = reply.shared_body;
    }
    // Copied under the lock, since a request with another body may replace the memo right after.
    compressed = memo.compressed;
  }
  if (!compressed) return;
  reply.shared_body = std::move(compressed);
  mark_encoded(response, *coding);
}

void CompressingRouter::compress_growing(HttpReply& reply, std::string_view accept_encoding) {
  HttpResponse& response = reply.response;
  if (response.find(http::field::content_encoding) != response.end()) return;
  const auto coding = choose_coding(accept_encoding);
  const auto type = response.find(http::field::content_type);
  const std::string_view content_type =
      type == response.end() ? std::string_view() : std::string_view(type->value().data(), type->value().size());
  // The body's length is not known yet: it is taken to be large enough.
  if (!coding || !compressible(content_type, kMinBodyBytes)) return;
  GrowingMemo& memo = growing_memos_[static_cast<size_t>(*coding)];
  std::shared_ptr<GrowingBody> compressed;
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    // Dropping entries whose source has died also releases the compressed bodies held here.
    std::erase_if(memo.entries, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [source, coded] : memo.entries)
      if (source.lock() == reply.growing_body) compressed = coded;
    if (!compressed) {
      // Shared ownership lets the lambda be copied while all copies feed the same encoder state.
      std::shared_ptr<StreamEncoder> encoder = StreamEncoder::create(*coding);
      compressed = reply.growing_body->derive(
          [encoder](std::string_view piece, bool last) { return encoder->encode(piece, last); });
      memo.entries.emplace_back(reply.growing_body, compressed);
    }
  }
  reply.growing_body = std::move(compressed);
  mark_encoded(response, *coding);
}

void CompressingRouter::route(const HttpRequest& request, const RequestContext& context, Reply reply) {
  const auto accept = request.find(http::field::accept_encoding);
  if (accept == request.end()) return inner_.route(request, context, std::move(reply));
  // The reply may come after route() has returned, so the header value is copied into the
  // callback. The callback also holds this, so the router must outlive its pending replies.
  inner_.route(request, context, [this, accept = std::string(accept->value()), reply = std::move(reply)](HttpReply r) {
    // An upgrade hands over the connection and has no body to compress.
    if (r.upgrade) return reply(std::move(r));
    if (r.growing_body) {
      compress_growing(r, accept);
    } else if (r.shared_body) {
      compress_shared(r, accept);
    } else {
      compress_response(r.response, accept);
    }
    reply(std::move(r));
  });
}

}  // namespace quor::runtime
