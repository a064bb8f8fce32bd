#include "ruby_analyzer/prism_parser.h"

#include <fmt/format.h>

#include "prism_wasm.h"

namespace tessary::ruby_analyzer {

namespace {

// The module's own stack for address-taken locals, inside its memory.
constexpr uint32_t kModuleStackBytes = 8u << 20;
// Kept free below the module's deepest frame for the host functions it calls.
constexpr uintptr_t kNativeStackMargin = 128u << 10;
// An instance's memory never shrinks; after an unusually large file it is
// dropped rather than kept for the rest of the thread's life.
constexpr size_t kMaxRetainedMemory = 512u << 20;

std::string reason(prism_wasm* instance, int code) {
  std::string text = prism_wasm_strerror(code);
  if (instance != nullptr) {
    size_t size = 0;
    const char* diagnostics = prism_wasm_diagnostics(instance, &size);
    std::string_view said(diagnostics, size);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
    if (!said.empty()) text += fmt::format(" ({})", said);
  }
  return text;
}

}  // namespace

PrismParser::PrismParser(size_t native_stack_bytes) : native_stack_bytes_(native_stack_bytes) {}

PrismParser::~PrismParser() { prism_wasm_destroy(instance_); }

int PrismParser::create_instance() {
  int code = PRISM_WASM_OK;
  instance_ = prism_wasm_create(kModuleStackBytes, stack_low_bound() + kNativeStackMargin, &code);
  if (instance_ != nullptr) ++instances_created_;
  return code;
}

common::Result<std::string, support::Error> PrismParser::serialize(std::string_view source) {
  if (!stack_) stack_ = std::make_unique<StackSegment>(native_stack_bytes_);
  int code = PRISM_WASM_OK;
  std::string failure;
  std::string out;
  stack_->run([&] {
    if (instance_ == nullptr) {
      code = create_instance();
      if (instance_ == nullptr) {
        failure = "could not start prism: " + reason(nullptr, code);
        return;
      }
    }
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    code = prism_wasm_serialize_parse(instance_, reinterpret_cast<const uint8_t*>(source.data()),
                                      source.size(), stack_low_bound() + kNativeStackMargin,
                                      &bytes, &size);
    if (code != PRISM_WASM_OK) {
      failure = "prism trapped: " + reason(instance_, code);
      return;
    }
    out.assign(reinterpret_cast<const char*>(bytes), size);
  });
  if (instance_ != nullptr &&
      (code != PRISM_WASM_OK || prism_wasm_memory_bytes(instance_) > kMaxRetainedMemory)) {
    prism_wasm_destroy(instance_);
    instance_ = nullptr;
  }
  if (!failure.empty()) return common::fail(support::Error(std::move(failure)));
  return out;
}

PrismParser& thread_prism_parser() {
  thread_local PrismParser parser;
  return parser;
}

}  // namespace tessary::ruby_analyzer
