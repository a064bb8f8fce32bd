/*
 * The runtime interface that wasm2c's generated C code is compiled against,
 * in the form this project implements it (wasm_runtime.c).
 *
 * It differs from the interface's reference implementation in three ways
 * that the in-process Ruby parser needs:
 *  - memory accesses are bounds-checked in the generated code (no signal
 *    handler, no process-wide state);
 *  - trap state and call accounting are per thread, so several instances can
 *    run on several threads at once;
 *  - the call-depth check compares the native stack pointer with a per-thread
 *    limit that the caller sets before entering the module, so deep
 *    recursion traps cleanly instead of overrunning the thread's stack.
 * Only what the generated code of this wasm2c version uses is declared.
 */
#ifndef WASM_RT_H_
#define WASM_RT_H_

#include <setjmp.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define wasm_rt_memcpy __builtin_memcpy
#define wasm_rt_unreachable __builtin_unreachable

/* Explicit bounds checks on every load and store. */
#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 0
#define WASM_RT_USE_STACK_DEPTH_COUNT 1

/* Calls into the module on this thread that have not returned yet. */
extern __thread uint32_t wasm_rt_call_stack_depth;
/* Lowest native stack address that module code may reach on this thread;
 * a function entered below it traps with WASM_RT_TRAP_EXHAUSTION. */
extern __thread uintptr_t wasm_rt_native_stack_limit;

static inline uintptr_t wasm_rt_native_stack_pointer(void) {
#if defined(__x86_64__)
  uintptr_t sp;
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
  return sp;
#else
  return (uintptr_t)__builtin_frame_address(0);
#endif
}

/* The generated prologue traps when `++depth > limit`: a limit of 0 once the
 * stack pointer is below this thread's native limit, no limit otherwise. */
#define WASM_RT_MAX_CALL_STACK_DEPTH \
  (wasm_rt_native_stack_pointer() < wasm_rt_native_stack_limit ? 0u : UINT32_MAX)

typedef enum {
  WASM_RT_TRAP_NONE,
  WASM_RT_TRAP_OOB,
  WASM_RT_TRAP_INT_OVERFLOW,
  WASM_RT_TRAP_DIV_BY_ZERO,
  WASM_RT_TRAP_INVALID_CONVERSION,
  WASM_RT_TRAP_UNREACHABLE,
  WASM_RT_TRAP_CALL_INDIRECT,
  WASM_RT_TRAP_UNCAUGHT_EXCEPTION,
  WASM_RT_TRAP_EXHAUSTION,
  /* The module called the host's process exit. */
  WASM_RT_TRAP_EXIT,
} wasm_rt_trap_t;

typedef enum {
  WASM_RT_I32,
  WASM_RT_I64,
  WASM_RT_F32,
  WASM_RT_F64,
  WASM_RT_FUNCREF,
  WASM_RT_EXTERNREF,
} wasm_rt_type_t;

typedef void (*wasm_rt_function_ptr_t)(void);

typedef struct {
  uint32_t func_type;
  wasm_rt_function_ptr_t func;
  void* module_instance;
} wasm_rt_funcref_t;

static const wasm_rt_funcref_t wasm_rt_funcref_null_value = {0, NULL, NULL};

typedef void* wasm_rt_externref_t;
static const wasm_rt_externref_t wasm_rt_externref_null_value = NULL;

/* A linear memory: `size` bytes at `data` are accessible; the address range
 * for `max_pages` pages is reserved up front, so growing never moves it. */
typedef struct {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} wasm_rt_memory_t;

typedef struct {
  wasm_rt_funcref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_funcref_table_t;

typedef struct {
  wasm_rt_externref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_externref_table_t;

void wasm_rt_init(void);
bool wasm_rt_is_initialized(void);

/* Unwinds to this thread's innermost trap target (wasm_rt_set_trap_target);
 * aborts the process when there is none. */
__attribute__((noreturn)) void wasm_rt_trap(wasm_rt_trap_t trap);
const char* wasm_rt_strerror(wasm_rt_trap_t trap);

/* Sets this thread's trap target (NULL for none) and returns the previous
 * one. wasm_rt_trap longjmps to it with the trap as the value. */
jmp_buf* wasm_rt_set_trap_target(jmp_buf* target);

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...);

/* Traps with WASM_RT_TRAP_OOB when the address range cannot be reserved. */
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages,
                             uint32_t max_pages);
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta);
/* Releases the whole reservation; a memory never allocated is left alone. */
void wasm_rt_free_memory(wasm_rt_memory_t* memory);

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements,
                                    uint32_t max_elements);
void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table);

#ifdef __cplusplus
}
#endif

#endif /* WASM_RT_H_ */
