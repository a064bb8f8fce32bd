/*
 * Checks how a response coding is chosen from Accept-Encoding, which bodies are compressed, and
 * how CompressingRouter treats replies. Small routers answer with a body of one of three kinds:
 * inside the response, shared, or growing. The wrapper passes the reply on, compressed or not, and
 * the tests decode it with zlib or brotli and compare it with the source. For shared and growing
 * bodies they also compare pointers, to show that a compressed text is reused. The last test reads
 * the UI mode from the environment.
 */
#include "runtime/http_compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace quor::runtime {
namespace {

namespace http = boost::beast::http;

// The window bits choose the format: 15 expects a zlib wrapper and 15 + 16 a gzip one. Everything
// is decoded in one call, so the text must fit the 64 KiB buffer; the largest body here has 8000
// bytes.
std::string inflate_all(const std::string& data, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  std::string out(1 << 16, '\0');
  // zlib declares its input pointer without const, but inflate does not write to the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string brotli_decode(const std::string& data) {
  std::string out(1 << 16, '\0');
  // Goes in as the room available and comes back as the decoded length.
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

TEST(HttpCompression, ChoosesByQualityThenBrotliGzipDeflate) {
  struct Case {
    const char* accept;
    std::optional<ContentCoding> coding;
  };
  // Quality decides first, so "br;q=0.2, gzip;q=0.8" gives gzip; brotli, gzip, deflate is only the
  // order among equals. A star covers the codings not named: in "*;q=0.5, br;q=0, gzip;q=0" two
  // are ruled out by name and deflate is left with 0.5. Unsupported names and an empty header give
  // no coding.
  const Case cases[] = {
      {"gzip, deflate, br", ContentCoding::Brotli},
      {"gzip, deflate", ContentCoding::Gzip},
      {"x-gzip", ContentCoding::Gzip},
      {"deflate", ContentCoding::Deflate},
      {"deflate;q=0.9, gzip;q=0.5", ContentCoding::Deflate},
      {"deflate, gzip;q=0", ContentCoding::Deflate},
      {"*;q=0.5, br;q=0, gzip;q=0", ContentCoding::Deflate},
      {"compress", std::nullopt},
      {"br;q=0.2, gzip;q=0.8", ContentCoding::Gzip},
      {"GZIP", ContentCoding::Gzip},
      {"*", ContentCoding::Brotli},
      {"*;q=0.5, br;q=0", ContentCoding::Gzip},
      {"identity", std::nullopt},
      {"gzip;q=0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_coding(c.accept), c.coding) << c.accept;
}

TEST(HttpCompression, WhatIsCompressed) {
  struct Case {
    const char* type;
    size_t size;
    bool yes;
  };
  // 32 bytes is the smallest size compressed. Among the types, application/grpc and its "+" forms
  // are excluded while application/grpc-web is not, and SVG is compressed although other images
  // are not. An absent type does not prevent compression.
  const Case cases[] = {
      {"application/json", 32, true},       {"application/json", 31, false},
      {"text/html; charset=utf-8", 100, true}, {"application/grpc", 100, false},
      {"application/grpc+proto", 100, false}, {"application/grpc-web", 100, true},
      {"text/event-stream", 100, false},    {"image/png", 100, false},
      {"image/svg+xml", 100, true},         {"", 100, true},
  };
  for (const auto& c : cases) EXPECT_EQ(compressible(c.type, c.size), c.yes) << c.type << " " << c.size;
}

class FixedRouter : public HttpRouter {
 public:
  void route(const HttpRequest& request, const RequestContext&, Reply reply) override {
    HttpResponse r(http::status::ok, request.version());
    r.set(http::field::content_type, "application/json");
    // Set so that the test can see the wrapper extend an existing Vary header and not overwrite
    // it.
    r.set(http::field::vary, "origin");
    r.body() = body;
    reply(HttpReply{std::move(r), {}});
  }
  std::string body = std::string(2000, 'x') + "{\"nodes\":[1,2,3]}";
};

// The callback writes to a local variable, so this works only with routers that reply before route
// returns.
HttpResponse route_now(HttpRouter& router, const HttpRequest& request) {
  HttpResponse out;
  router.route(request, RequestContext{}, [&](HttpReply r) { out = std::move(r.response); });
  return out;
}

TEST(HttpCompression, RouterWrapperRoundTrips) {
  FixedRouter inner;
  CompressingRouter router(inner);
  struct Case {
    const char* accept;
    const char* encoding;
  };
  for (const auto& c : {Case{"br", "br"}, Case{"gzip", "gzip"}, Case{"x-gzip", "gzip"}, Case{"deflate", "deflate"}}) {
    HttpRequest request(http::verb::get, "/api/stats", 11);
    request.set(http::field::accept_encoding, c.accept);
    const HttpResponse r = route_now(router, request);
    // Asserted, not just expected, because the decoder below is picked by the expected coding.
    ASSERT_EQ(r[http::field::content_encoding], c.encoding);
    EXPECT_EQ(r[http::field::vary], "origin, accept-encoding");
    EXPECT_LT(r.body().size(), inner.body.size());
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    const std::string plain = std::string(c.encoding) == "br"     ? brotli_decode(r.body())
                              : std::string(c.encoding) == "gzip" ? inflate_all(r.body(), 15 + 16)
                                                                  : inflate_all(r.body(), 15);  // zlib format
    EXPECT_EQ(plain, inner.body);
  }
  // Three cases that must pass through unchanged: no Accept-Encoding header, a coding that is not
  // supported, and a body of 5 bytes, which is below the limit of 32.
  HttpRequest plain(http::verb::get, "/", 11);
  EXPECT_EQ(route_now(router, plain).body(), inner.body);
  plain.set(http::field::accept_encoding, "compress");
  EXPECT_EQ(route_now(router, plain).body(), inner.body);
  inner.body = "short";
  plain.set(http::field::accept_encoding, "gzip");
  const HttpResponse small = route_now(router, plain);
  EXPECT_EQ(small.find(http::field::content_encoding), small.end());
  EXPECT_EQ(small.body(), "short");
}

// Answers every request with one shared body.
class SharedRouter : public HttpRouter {
 public:
  void route(const HttpRequest& request, const RequestContext&, Reply reply) override {
    HttpResponse r(http::status::ok, request.version());
    r.set(http::field::content_type, "application/x-ndjson");
    // The text travels beside the response, whose own body stays empty, so many replies can hold
    // one copy.
    reply(HttpReply{std::move(r), {}, body});
  }
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>(std::string(5000, 'n'));
};

TEST(HttpCompression, SharedBodiesAreCompressedOncePerCoding) {
  SharedRouter inner;
  CompressingRouter router(inner);
  // A null `accept` leaves the header out altogether, which is not the same as sending an empty
  // one.
  const auto ask = [&](const char* accept) {
    HttpRequest request(http::verb::get, "/api/graph-stream", 11);
    if (accept) request.set(http::field::accept_encoding, accept);
    HttpReply out;
    router.route(request, RequestContext{}, [&](HttpReply r) { out = std::move(r); });
    return out;
  };
  const HttpReply gzip1 = ask("gzip"), gzip2 = ask("gzip"), br = ask("br"), none = ask(nullptr);
  ASSERT_TRUE(gzip1.shared_body && gzip2.shared_body && br.shared_body);
  EXPECT_EQ(gzip1.shared_body, gzip2.shared_body);  // the same text, not a second compression
  EXPECT_NE(gzip1.shared_body, br.shared_body);
  EXPECT_EQ(gzip1.response[http::field::content_encoding], "gzip");
  EXPECT_EQ(inflate_all(*gzip1.shared_body, 15 + 16), *inner.body);
  EXPECT_EQ(brotli_decode(*br.shared_body), *inner.body);
  EXPECT_EQ(none.shared_body, inner.body);  // uncompressed: the body itself
  EXPECT_TRUE(gzip1.response.body().empty());
  // A new body is compressed anew.
  inner.body = std::make_shared<const std::string>(std::string(5000, 'm'));
  // Text made from the earlier body must not be served for the new one. `none` still holds the
  // earlier body, so the new one cannot have the same address.
  EXPECT_EQ(inflate_all(*ask("gzip").shared_body, 15 + 16), *inner.body);
}

// Answers every request with the growing body it holds.
class GrowingRouter : public HttpRouter {
 public:
  void route(const HttpRequest& request, const RequestContext&, Reply reply) override {
    HttpResponse r(http::status::ok, request.version());
    r.set(http::field::content_type, "application/x-ndjson");
    reply(HttpReply{std::move(r), {}, nullptr, body});
  }
  std::shared_ptr<GrowingBody> body;
};

// Reads each piece twice, once for its state and once for its text, so it suits only bodies that
// keep their pieces for many readers. It stops at the first answer that is not a piece, so the
// body should be finished.
std::string whole(const GrowingBody& body) {
  std::string text;
  for (size_t i = 0; body.read(i).state == GrowingBody::State::Piece; ++i) text += *body.read(i).piece;
  return text;
}

// A body kept by its producer (a cached view) is compressed once per coding
// while it lives, also when other bodies are compressed in between; a body
// nobody holds any more leaves nothing behind.
TEST(HttpCompression, KeptGrowingBodiesAreCompressedOncePerCoding) {
  GrowingRouter inner;
  CompressingRouter router(inner);
  const auto ask = [&] {
    HttpRequest request(http::verb::get, "/api/graph-stream", 11);
    request.set(http::field::accept_encoding, "gzip");
    HttpReply out;
    router.route(request, RequestContext{}, [&](HttpReply r) { out = std::move(r); });
    return out.growing_body;
  };
  // Finished before it is handed out, so the whole text is there when the router asks for it.
  const auto make = [](char c) {
    auto body = std::make_shared<GrowingBody>();
    body->append(std::string(5000, c));
    body->append(std::string(3000, c));
    body->finish();
    return body;
  };
  const auto kept = make('k');
  inner.body = kept;
  // Held weakly so that the test itself does not keep the compressed body alive; if it survives,
  // something else holds it.
  const std::weak_ptr<GrowingBody> first = ask();
  ASSERT_FALSE(first.expired());  // kept while its source lives
  EXPECT_EQ(inflate_all(whole(*first.lock()), 15 + 16), whole(*kept));
  std::weak_ptr<GrowingBody> passing_coded;
  {
    // The router still holds this body after the block ends. It dies only when `inner.body` is set
    // back to `kept`, and the request after that has to drop its compressed form.
    auto passing = make('p');
    inner.body = passing;
    passing_coded = ask();
    EXPECT_EQ(inflate_all(whole(*passing_coded.lock()), 15 + 16), whole(*passing));
  }
  inner.body = kept;
  EXPECT_EQ(ask(), first.lock());  // not compressed again
  EXPECT_TRUE(passing_coded.expired());  // its source is gone: dropped at the next request
}

// The steps build on each other, as the variables stay set from one to the next. Both are cleared
// first, so that the caller's environment has no influence, and again at the end for later tests
// in the process.
TEST(HttpUiMode, FromEnvironment) {
  ::unsetenv("QUOR_NO_UI");
  ::unsetenv("QUOR_STATIC_DIR");
  EXPECT_EQ(ui_mode_from_environment().kind, UiMode::Kind::Embedded);
  ::setenv("QUOR_STATIC_DIR", "", 1);
  // A variable that is set but empty still counts as set and selects a directory with an empty
  // path.
  EXPECT_EQ(ui_mode_from_environment(), (UiMode{UiMode::Kind::Directory, ""}));
  ::setenv("QUOR_STATIC_DIR", "/srv/ui", 1);
  EXPECT_EQ(ui_mode_from_environment(), (UiMode{UiMode::Kind::Directory, "/srv/ui"}));
  ::setenv("QUOR_NO_UI", "true", 1);  // only exactly "1" disables
  EXPECT_EQ(ui_mode_from_environment().kind, UiMode::Kind::Directory);
  ::setenv("QUOR_NO_UI", "1", 1);
  // The static directory is still set here, so this also shows that disabling the UI takes
  // precedence over it.
  EXPECT_EQ(ui_mode_from_environment().kind, UiMode::Kind::Disabled);
  ::unsetenv("QUOR_NO_UI");
  ::unsetenv("QUOR_STATIC_DIR");
}

}  // namespace
}  // namespace quor::runtime
