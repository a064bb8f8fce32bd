/*
 * Decodes what parser and analyzer workers send back, reading the JSON in one forward pass. Both
 * daemon replies share read_reply, which handles the object and array forms and leaves the middle
 * field to a callback; ParserOutput::read has its own, more lenient loop for arbitrary documents.
 * Read errors travel as JsonReadError up to the public functions, which turn them into a failed
 * result with the help of the input text. Parser trees are kept as views, so the input has to stay
 * alive as long as the result.
 */
#include "analyzer/worker_replies.h"

#include <fmt/format.h>

#include "analyzer/analysis_json.h"
#include "analyzer/json_reader.h"

namespace tessary::analyzer {

namespace {

// Reads a three-field reply (status, payload field, error) in object or
// array form; `read_payload` reads the middle field's value.
template <class ReadPayload>
void read_reply(JsonReader& r, std::string_view record, std::string_view payload_key, std::string& status,
                std::optional<std::string>& error, ReadPayload&& read_payload) {
  const char c = r.peek();
  if (c == '[') {
    r.expect('[');
    size_t count = 0;
    if (!r.consume(']')) {
      do {
        // The position picks the field, and a fourth element ends in fail_trailing.
        switch (count++) {
          case 0: status = r.read_string(); break;
          case 1: read_payload(); break;
          case 2: error = r.read_optional_string(); break;
          default: r.fail_trailing();
        }
      } while (r.consume(','));
      r.expect(']');
    }
    // The array form has no optional elements: ["ok"] stops with count 1 and fails, whereas
    // {"status":"ok"} is accepted.
    if (count < 3) r.fail_length(count, fmt::format("struct {} with 3 elements", record));
    return;
  }
  if (c != '{') r.fail_type(fmt::format("struct {}", record));
  r.expect('{');
  bool seen[3] = {false, false, false};
  if (!r.consume('}')) {
    std::string scratch;
    do {
      const std::string_view key = r.read_string_view(scratch);
      // Unknown keys map to -1; their values are skipped and they may repeat, while a second known
      // key is an error even if the first value was null.
      const int field = key == "status" ? 0 : key == payload_key ? 1 : key == "error" ? 2 : -1;
      if (field >= 0) {
        if (seen[field]) r.fail_duplicate(key);
        seen[field] = true;
      }
      r.expect(':');
      switch (field) {
        case 0: status = r.read_string(); break;
        case 1: read_payload(); break;
        case 2: error = r.read_optional_string(); break;
        default: r.skip_value();
      }
    } while (r.consume(','));
    r.expect('}');
  }
  if (!seen[0]) r.fail_missing("status");
}

}  // namespace

std::string_view parser_record_name(ParserRecord record) {
  switch (record) {
    case ParserRecord::kGo: return "GoParserResponse";
    case ParserRecord::kJava: return "JavaParserResponse";
    case ParserRecord::kObjc: return "ObjcParserResponse";
    case ParserRecord::kSwift: return "SwiftParserResponse";
  }
  return "ParserResponse";
}

common::Result<DaemonResponse, support::Error> DaemonResponse::deserialize(std::string_view payload) {
  JsonReader r(payload);
  try {
    DaemonResponse reply;
    read_reply(r, "DaemonResponse", "result", reply.status, reply.error, [&] {
      if (r.consume_null()) {
        reply.result.reset();
      } else {
        reply.result = read_file_analysis(r, 2);
      }
    });
    // Text after the reply makes the whole reply fail, even though its fields were already read.
    r.expect_end();
    return reply;
  } catch (const JsonReadError& e) {
    return common::fail(JsonReader::error_at(payload, e));
  }
}

common::Result<ParserResponse, support::Error> ParserResponse::deserialize(std::string_view payload,
                                                                           ParserRecord record) {
  JsonReader r(payload);
  try {
    ParserResponse reply;
    read_reply(r, parser_record_name(record), "ast", reply.status, reply.error, [&] {
      if (r.consume_null()) {
        reply.ast.reset();
      } else {
        // The value is only walked over; what is stored is the stretch of payload it covered.
        reply.ast = r.skip_value();
      }
    });
    r.expect_end();
    return reply;
  } catch (const JsonReadError& e) {
    return common::fail(JsonReader::error_at(payload, e));
  }
}

common::Result<ParserOutput, support::Error> ParserOutput::read(std::string_view output) {
  JsonReader r(output);
  try {
    ParserOutput out;
    if (r.peek() != '{') {
      out.value = r.skip_value();
      r.expect_end();
      return out;
    }
    const size_t start = r.offset();
    out.is_object = true;
    r.expect('{');
    if (!r.consume('}')) {
      std::string scratch;
      do {
        // An owned copy, because the key is still needed after the value has been read: in the
        // assignment to status or error below, the right side, read_string, is evaluated before
        // the key is compared.
        const std::string key(r.read_string_view(scratch));
        r.expect(':');
        const char c = r.peek();
        if (key == "ast") {
          out.ast = r.skip_value();
        } else if ((key == "status" || key == "error") && c == '"') {
          (key == "status" ? out.status : out.error) = r.read_string();
        } else {
          // The last occurrence counts, so a later value that is not a string clears an earlier
          // one: {"status":"ok","status":1} ends without a status.
          if (key == "status") out.status.reset();
          if (key == "error") out.error.reset();
          r.skip_value();
        }
      } while (r.consume(','));
      r.expect('}');
    }
    out.value = output.substr(start, r.offset() - start);
    r.expect_end();
    return out;
  } catch (const JsonReadError& e) {
    return common::fail(JsonReader::error_at(output, e));
  }
}

}  // namespace tessary::analyzer
