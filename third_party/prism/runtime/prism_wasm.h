/*
 * prism_wasm: one instance of the prism Ruby parser, compiled from its
 * WebAssembly module to C, and the call of its serialize-parse entry point.
 *
 * An instance owns its linear memory and its parser stack. It is used by one
 * thread at a time; instances on different threads are independent (the
 * runtime's trap state is per thread). Every call runs under a trap handler:
 * a trap (an out-of-bounds access, the stack limit reached, the module
 * aborting) returns its code instead of ending the process, and leaves the
 * instance unusable: the owner destroys it and creates a new one.
 *
 * Every call takes `native_stack_limit`, the lowest native stack address the
 * module may use on the calling thread (with room to spare for the host
 * functions it calls); module code entered below it traps.
 */
#ifndef PRISM_WASM_H_
#define PRISM_WASM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct prism_wasm prism_wasm;

/* Result codes: 0 for success, a wasm_rt_trap_t value for a trap, or one of
 * these. */
enum {
  PRISM_WASM_OK = 0,
  /* The parser's own stack ran past its end. */
  PRISM_WASM_STACK_OVERFLOW = 100,
  /* The module could not allocate what the call needs. */
  PRISM_WASM_OUT_OF_MEMORY = 101,
  /* The module handed back a buffer outside its memory. */
  PRISM_WASM_BAD_OUTPUT = 102,
  /* The instance trapped before and may no longer be used. */
  PRISM_WASM_POISONED = 103,
  /* The source is too large for the module's 32-bit address space. */
  PRISM_WASM_TOO_LARGE = 104,
};

/* Creates an instance whose parser stack holds `stack_bytes` (rounded to 16).
 * Returns NULL and sets *code when instantiation fails. */
prism_wasm* prism_wasm_create(uint32_t stack_bytes, uintptr_t native_stack_limit, int* code);

/* Releases the instance and everything it reserved. NULL is allowed. */
void prism_wasm_destroy(prism_wasm* instance);

/* Parses `size` bytes of Ruby source and serializes the tree. On success
 * *out and *out_size give the serialized bytes inside the instance's
 * memory, valid until the next call on the instance. */
int prism_wasm_serialize_parse(prism_wasm* instance, const uint8_t* source, size_t size,
                               uintptr_t native_stack_limit, const uint8_t** out,
                               size_t* out_size);

/* Bytes of linear memory the instance holds now (it never shrinks). */
size_t prism_wasm_memory_bytes(const prism_wasm* instance);

/* Text for a result code. */
const char* prism_wasm_strerror(int code);

/* What the module wrote to its standard output and error most recently (the
 * last few hundred bytes), for diagnostics after a trap. */
const char* prism_wasm_diagnostics(const prism_wasm* instance, size_t* size);

#ifdef __cplusplus
}
#endif

#endif /* PRISM_WASM_H_ */
