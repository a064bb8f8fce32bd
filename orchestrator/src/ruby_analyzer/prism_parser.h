// PrismParser: parses Ruby source with one in-process prism instance.
//
// The instance (the compiled WebAssembly module with its memory) is created
// on first use and reused for later parses. The parse runs on a native stack
// segment that the parser owns, so deep nesting in the source neither depends
// on nor exhausts the calling thread's stack; past the segment's end the
// module traps. After any trap the instance is discarded and the next parse
// starts a fresh one, so one bad file never affects the next.
//
// A parser is used by one thread at a time (the analysis gives each worker
// thread its own); parsers on different threads are independent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ruby_analyzer/stack_growth.h"
#include "support/error.h"

struct prism_wasm;

namespace tessary::ruby_analyzer {

class PrismParser {
 public:
  // Native stack for each parse: enough for 10,000 nested arrays and far
  // more; committed only as deep as a parse goes.
  static constexpr size_t kDefaultNativeStack = 64u << 20;

  explicit PrismParser(size_t native_stack_bytes = kDefaultNativeStack);
  ~PrismParser();
  PrismParser(const PrismParser&) = delete;
  PrismParser& operator=(const PrismParser&) = delete;

  // prism's serialized tree of `source`. Syntax errors are no failure (the
  // tree holds what prism recovered); the error is a trap or an instance
  // that could not be created, with prism's reason.
  common::Result<std::string, support::Error> serialize(std::string_view source);

  // Instances created so far (a new one after each trap); for tests.
  int instances_created() const { return instances_created_; }

 private:
  int create_instance();

  prism_wasm* instance_ = nullptr;
  size_t native_stack_bytes_;
  std::unique_ptr<StackSegment> stack_;
  int instances_created_ = 0;
};

// The parser of the calling thread, created on first use.
PrismParser& thread_prism_parser();

}  // namespace tessary::ruby_analyzer
