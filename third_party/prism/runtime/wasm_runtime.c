/*
 * The project's implementation of the wasm2c runtime interface (wasm-rt.h).
 *
 * Memories reserve their whole address range with one PROT_NONE mapping and
 * make pages accessible as the module grows, so growth never copies and
 * freeing unmaps exactly what was reserved. Trap targets and call accounting
 * live in thread-local variables; the only process-wide state is the
 * function-type registry, filled once while the module is initialised.
 */
#include "wasm-rt.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>

/* The unsigned suffix keeps products 32 bits wide, so a page count must be widened before
   multiplying: 65536 pages times this constant would wrap to 0. */
#define PAGE_SIZE 65536u

__thread uint32_t wasm_rt_call_stack_depth;
__thread uintptr_t wasm_rt_native_stack_limit;

/* Points into a frame of whoever called setjmp, so it must be replaced before that frame returns. */
static __thread jmp_buf* trap_target;

static int initialized;

/* The release store pairs with the acquire load below: a thread that sees 1 also sees everything
   written before this call. */
void wasm_rt_init(void) { __atomic_store_n(&initialized, 1, __ATOMIC_RELEASE); }

bool wasm_rt_is_initialized(void) { return __atomic_load_n(&initialized, __ATOMIC_ACQUIRE) != 0; }

/* Targets nest through the return value: a caller keeps the previous target and passes it back
   here when its own protected region ends. */
jmp_buf* wasm_rt_set_trap_target(jmp_buf* target) {
  jmp_buf* previous = trap_target;
  trap_target = target;
  return previous;
}

/* Neither the trap target nor wasm_rt_call_stack_depth is reset here, so both still hold their
   values from the moment of the trap when setjmp returns again. */
void wasm_rt_trap(wasm_rt_trap_t trap) {
  if (trap_target == NULL) {
    fprintf(stderr, "wasm trap outside any trap target: %s\n", wasm_rt_strerror(trap));
    abort();
  }
  /* longjmp turns a value of 0 into 1, which would read as WASM_RT_TRAP_OOB, so WASM_RT_TRAP_NONE
     is sent as WASM_RT_TRAP_UNREACHABLE instead. */
  longjmp(*trap_target, trap == WASM_RT_TRAP_NONE ? WASM_RT_TRAP_UNREACHABLE : (int)trap);
}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE: return "no trap";
    case WASM_RT_TRAP_OOB: return "out-of-bounds memory or table access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer division by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable code executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "invalid indirect call";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION: return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
    case WASM_RT_TRAP_EXIT: return "module exited";
  }
  /* Reached by values outside the enum, for example 100. */
  return "unknown trap";
}

/* Function types: each distinct signature gets one index. */

#define MAX_FUNC_TYPES 256
#define MAX_FUNC_TYPE_ARITY 32

/* Parameter types come first in `types`, result types follow directly; the two counts tell (i32)
   -> () from () -> (i32). */
typedef struct {
  uint32_t params, results;
  wasm_rt_type_t types[MAX_FUNC_TYPE_ARITY];
} func_type_t;

static pthread_mutex_t func_types_lock = PTHREAD_MUTEX_INITIALIZER;
static func_type_t func_types[MAX_FUNC_TYPES];
static uint32_t func_type_count;

/* Searches linearly for an equal signature and appends it if there is none. The first signature
   gets 1, a different one 2, and registering the first again gives 1. */
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  if (params + results > MAX_FUNC_TYPE_ARITY) {
    fprintf(stderr, "wasm function type with %u values is too large\n", params + results);
    abort();
  }
  func_type_t wanted;
  /* Entries are compared with memcmp over the whole struct, so the unused type slots must hold the
     same bytes in each. */
  memset(&wanted, 0, sizeof wanted);
  wanted.params = params;
  wanted.results = results;
  va_list args;
  va_start(args, results);
  for (uint32_t i = 0; i < params + results; ++i) wanted.types[i] = va_arg(args, wasm_rt_type_t);
  va_end(args);

  pthread_mutex_lock(&func_types_lock);
  uint32_t index = 0;
  while (index < func_type_count && memcmp(&func_types[index], &wanted, sizeof wanted) != 0) ++index;
  /* No match was found, and `index` is already the slot where the new entry goes. */
  if (index == func_type_count) {
    if (func_type_count == MAX_FUNC_TYPES) {
      pthread_mutex_unlock(&func_types_lock);
      fprintf(stderr, "too many wasm function types\n");
      abort();
    }
    func_types[func_type_count++] = wanted;
  }
  pthread_mutex_unlock(&func_types_lock);
  /* Index 0 is never handed out, so a null funcref never matches a type. */
  return index + 1;
}

/* Memories. */

static size_t reservation_bytes(uint32_t max_pages) { return (size_t)max_pages * PAGE_SIZE; }

/* Failure leaves through wasm_rt_trap, not a return value. The struct is cleared first, and `data`
   and `max_pages` are set before mprotect can fail, so wasm_rt_free_memory works on it after
   either trap. */
void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages,
                             uint32_t max_pages) {
  memset(memory, 0, sizeof *memory);
  /* A maximum of 0 or one below the initial size is raised to the initial size, which leaves such
     a memory no room to grow. */
  if (max_pages < initial_pages || max_pages == 0) max_pages = initial_pages;
  if (max_pages == 0) return;
  void* base = mmap(NULL, reservation_bytes(max_pages), PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) wasm_rt_trap(WASM_RT_TRAP_OOB);
  memory->data = (uint8_t*)base;
  memory->max_pages = max_pages;
  if (initial_pages > 0 &&
      mprotect(base, (size_t)initial_pages * PAGE_SIZE, PROT_READ | PROT_WRITE) != 0) {
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  memory->pages = initial_pages;
  memory->size = (uint32_t)((uint64_t)initial_pages * PAGE_SIZE);
}

/* Returns the page count before growing, or UINT32_MAX with the memory unchanged. With 10 pages of
   at most 16, a delta of 4 returns 10 and leaves 14; a delta of 7 is refused. */
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  uint32_t old_pages = memory->pages;
  uint64_t new_pages = (uint64_t)old_pages + delta;
  if (new_pages > memory->max_pages) return UINT32_MAX;
  if (delta == 0) return old_pages;
  /* 65536 pages would make the byte size 2^32, which `size` cannot hold. */
  if (new_pages * PAGE_SIZE > UINT32_MAX) return UINT32_MAX;
  /* Only the added pages change protection; being untouched anonymous memory, they read as zero. */
  if (mprotect(memory->data + (size_t)old_pages * PAGE_SIZE, (size_t)delta * PAGE_SIZE,
               PROT_READ | PROT_WRITE) != 0) {
    return UINT32_MAX;
  }
  memory->pages = (uint32_t)new_pages;
  memory->size = (uint32_t)(new_pages * PAGE_SIZE);
  return old_pages;
}

/* Unmaps by `max_pages`, the reserved length, not by the pages in use. Clearing the struct makes a
   second call harmless. */
void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data != NULL) munmap(memory->data, reservation_bytes(memory->max_pages));
  memset(memory, 0, sizeof *memory);
}

/* Tables. */

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements,
                                    uint32_t max_elements) {
  table->data = NULL;
  table->size = 0;
  table->max_size = max_elements;
  if (elements == 0) return;
  /* Zeroed entries have func_type 0, an index that registration never returns, so they act as null
     references. */
  table->data = (wasm_rt_funcref_t*)calloc(elements, sizeof(wasm_rt_funcref_t));
  if (table->data == NULL) wasm_rt_trap(WASM_RT_TRAP_OOB);
  table->size = elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  free(table->data);
  table->data = NULL;
  table->size = 0;
}
