/*
 * One prism instance: instantiation, the parser stack, the serialize-parse
 * call under a trap handler, and the WASI functions the module imports.
 *
 * The module is a WASI "reactor": it is initialised once and then called.
 * The host functions give it no files, arguments, environment or sockets;
 * what it writes to standard output or error is kept (the tail only) for
 * diagnostics; exiting traps. Every address the module passes in is checked
 * against its memory before the host touches it.
 */
#include "prism_wasm.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include "prism_module.h"
#include "wasm-rt.h"

/* The lowest part of the parser stack is filled with this byte and checked
 * after each call: a stack that ran past its end has overwritten it. The
 * module's frames are far smaller than the zone, so none can skip it. */
#define STACK_CANARY_BYTE 0xA5
/* The zone is part of the stack block, not extra to it, so the usable stack is this much smaller
   than the size requested. */
#define STACK_CANARY_BYTES 65536u
#define DIAGNOSTIC_BYTES 512u

/* State behind the host functions. The first diagnostic_size bytes of diagnostics are valid, and
   the text has no terminating NUL. */
struct Z_wasi_snapshot_preview1_instance_t {
  wasm_rt_memory_t* memory;
  char diagnostics[DIAGNOSTIC_BYTES];
  size_t diagnostic_size;
  uint32_t exit_code;
};

/* An instance must stay at its address: wasi.memory points into module, and module is instantiated
   with the address of wasi. */
struct prism_wasm {
  Z_prism_instance_t module;
  struct Z_wasi_snapshot_preview1_instance_t wasi;
  int instantiated;
  /* Set after a trap, a damaged canary or an output range outside memory. It is never cleared, so
     the only way on is to destroy the instance and create another. */
  int poisoned;
  uint32_t stack_base;   /* lowest address of the parser stack block */
  uint32_t buffer;       /* the pm_buffer_t that receives serialized trees */
};

/* ---- WASI host functions ------------------------------------------------ */

enum {
  /* These are WASI error numbers as the module expects them, not the host's errno values: EBADF is
     8 here but 9 on Linux. */
  WASI_SUCCESS = 0,
  WASI_EBADF = 8,
  WASI_EFAULT = 21,
  WASI_EINVAL = 28,
  WASI_ENOSYS = 52,
  WASI_ENOTCAPABLE = 76,
};

typedef struct Z_wasi_snapshot_preview1_instance_t wasi_t;

/* The 64-bit parameters keep the sum from wrapping. Address 0xFFFFFFFF with size 4 gives
   0x100000003 and is refused, where 32-bit arithmetic would give 3. A range that ends exactly at
   the memory size is accepted. */
static int in_bounds(const wasi_t* wasi, uint64_t address, uint64_t size) {
  return address + size <= wasi->memory->size;
}

/* Returns 0 and writes nothing when the range is out of bounds. memcpy is used because the
   module's address need not be aligned. */
static int store_u32(wasi_t* wasi, uint32_t address, uint32_t value) {
  if (!in_bounds(wasi, address, 4)) return 0;
  memcpy(wasi->memory->data + address, &value, 4);
  return 1;
}

static int store_u64(wasi_t* wasi, uint32_t address, uint64_t value) {
  if (!in_bounds(wasi, address, 8)) return 0;
  memcpy(wasi->memory->data + address, &value, 8);
  return 1;
}

static void keep_diagnostic(wasi_t* wasi, const uint8_t* bytes, size_t size) {
  /* A write this long replaces all earlier text with its own last 512 bytes. */
  if (size >= DIAGNOSTIC_BYTES) {
    memcpy(wasi->diagnostics, bytes + size - DIAGNOSTIC_BYTES, DIAGNOSTIC_BYTES);
    wasi->diagnostic_size = DIAGNOSTIC_BYTES;
    return;
  }
  size_t keep = wasi->diagnostic_size;
  if (keep + size > DIAGNOSTIC_BYTES) {
    /* Drops just enough of the oldest text. With 500 bytes kept and 20 arriving, 8 are dropped,
       492 move to the front and the result fills all 512. The two ranges can overlap, hence
       memmove. */
    size_t drop = keep + size - DIAGNOSTIC_BYTES;
    memmove(wasi->diagnostics, wasi->diagnostics + drop, keep - drop);
    keep -= drop;
  }
  memcpy(wasi->diagnostics + keep, bytes, size);
  wasi->diagnostic_size = keep + size;
}

/* Takes output for descriptors 1 and 2 into one shared tail. The count reported back covers every
   byte offered, even those the tail no longer holds, so the module sees a complete write. */
u32 Z_wasi_snapshot_preview1Z_fd_write(wasi_t* wasi, u32 fd, u32 iovs, u32 iovs_len,
                                       u32 nwritten) {
  if (fd != 1 && fd != 2) return WASI_EBADF;
  /* Each entry is 8 bytes, an address and then a length. The product is taken in 64 bits:
     0x20000000 entries would otherwise wrap to a size of 0 and pass. */
  if (!in_bounds(wasi, iovs, (uint64_t)iovs_len * 8)) return WASI_EFAULT;
  uint64_t total = 0;
  for (u32 i = 0; i < iovs_len; ++i) {
    u32 base, length;
    memcpy(&base, wasi->memory->data + iovs + i * 8, 4);
    memcpy(&length, wasi->memory->data + iovs + i * 8 + 4, 4);
    /* A bad entry ends the call, but text from the entries before it has already been kept. */
    if (!in_bounds(wasi, base, length)) return WASI_EFAULT;
    keep_diagnostic(wasi, wasi->memory->data + base, length);
    total += length;
  }
  return store_u32(wasi, nwritten, (uint32_t)total) ? WASI_SUCCESS : WASI_EFAULT;
}

/* No arguments and no environment. */
u32 Z_wasi_snapshot_preview1Z_args_sizes_get(wasi_t* wasi, u32 count, u32 bytes) {
  return store_u32(wasi, count, 0) && store_u32(wasi, bytes, 0) ? WASI_SUCCESS : WASI_EFAULT;
}
/* Nothing needs writing, because the sizes call reports zero arguments and zero bytes. The
   environment pair works the same way. */
u32 Z_wasi_snapshot_preview1Z_args_get(wasi_t* wasi, u32 argv, u32 buffer) {
  (void)wasi, (void)argv, (void)buffer;
  return WASI_SUCCESS;
}
u32 Z_wasi_snapshot_preview1Z_environ_sizes_get(wasi_t* wasi, u32 count, u32 bytes) {
  return store_u32(wasi, count, 0) && store_u32(wasi, bytes, 0) ? WASI_SUCCESS : WASI_EFAULT;
}
u32 Z_wasi_snapshot_preview1Z_environ_get(wasi_t* wasi, u32 environ, u32 buffer) {
  (void)wasi, (void)environ, (void)buffer;
  return WASI_SUCCESS;
}

/* Maps WASI clock ids to host clocks. An unknown id such as 4 gives -1, which both callers turn
   into WASI_EINVAL. */
static clockid_t host_clock(u32 id) {
  switch (id) {
    case 0: return CLOCK_REALTIME;
    case 1: return CLOCK_MONOTONIC;
    case 2: return CLOCK_PROCESS_CPUTIME_ID;
    case 3: return CLOCK_THREAD_CPUTIME_ID;
    default: return (clockid_t)-1;
  }
}

u32 Z_wasi_snapshot_preview1Z_clock_res_get(wasi_t* wasi, u32 id, u32 out) {
  struct timespec ts;
  clockid_t clock = host_clock(id);
  if (clock == (clockid_t)-1 || clock_getres(clock, &ts) != 0) return WASI_EINVAL;
  /* The cast comes first so that the multiplication is done in 64 bits. 2 s and 5 ns become
     2000000005. */
  return store_u64(wasi, out, (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec)
             ? WASI_SUCCESS
             : WASI_EFAULT;
}

u32 Z_wasi_snapshot_preview1Z_clock_time_get(wasi_t* wasi, u32 id, u64 precision, u32 out) {
  (void)precision;
  struct timespec ts;
  clockid_t clock = host_clock(id);
  if (clock == (clockid_t)-1 || clock_gettime(clock, &ts) != 0) return WASI_EINVAL;
  return store_u64(wasi, out, (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec)
             ? WASI_SUCCESS
             : WASI_EFAULT;
}

u32 Z_wasi_snapshot_preview1Z_random_get(wasi_t* wasi, u32 buffer, u32 size) {
  /* The whole range is checked once, so the loop below can advance without further checks. */
  if (!in_bounds(wasi, buffer, size)) return WASI_EFAULT;
  uint8_t* at = wasi->memory->data + buffer;
  while (size > 0) {
    /* getrandom may return fewer bytes than asked, so the loop continues from where it stopped
       until size reaches 0. */
    ssize_t got = getrandom(at, size, 0);
    if (got <= 0) return WASI_ENOSYS;
    at += got;
    size -= (u32)got;
  }
  return WASI_SUCCESS;
}

void Z_wasi_snapshot_preview1Z_proc_exit(wasi_t* wasi, u32 code) {
  /* The code must be stored first, because the trap does not return: control jumps to the setjmp
     in run_guarded. Even an exit code of 0 ends this way and poisons the instance. */
  wasi->exit_code = code;
  wasm_rt_trap(WASM_RT_TRAP_EXIT);
}

u32 Z_wasi_snapshot_preview1Z_sched_yield(wasi_t* wasi) {
  (void)wasi;
  return WASI_SUCCESS;
}

/* Everything that would reach files, descriptors or sockets is refused. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define REFUSE(name, error, ...)                                           \
  u32 Z_wasi_snapshot_preview1Z_##name(wasi_t* wasi, __VA_ARGS__) {        \
    (void)wasi;                                                            \
    return error;                                                          \
  }

/* Each line defines one function that the module imports, so the parameter widths must match the
   import's signature; the values are ignored. Descriptor calls answer EBADF, path calls
   ENOTCAPABLE, and polling and sockets ENOSYS. */
REFUSE(fd_advise, WASI_EBADF, u32 a, u64 b, u64 c, u32 d)
REFUSE(fd_allocate, WASI_EBADF, u32 a, u64 b, u64 c)
REFUSE(fd_close, WASI_EBADF, u32 a)
REFUSE(fd_datasync, WASI_EBADF, u32 a)
REFUSE(fd_fdstat_get, WASI_EBADF, u32 a, u32 b)
REFUSE(fd_fdstat_set_flags, WASI_EBADF, u32 a, u32 b)
REFUSE(fd_fdstat_set_rights, WASI_EBADF, u32 a, u64 b, u64 c)
REFUSE(fd_filestat_get, WASI_EBADF, u32 a, u32 b)
REFUSE(fd_filestat_set_size, WASI_EBADF, u32 a, u64 b)
REFUSE(fd_filestat_set_times, WASI_EBADF, u32 a, u64 b, u64 c, u32 d)
REFUSE(fd_pread, WASI_EBADF, u32 a, u32 b, u32 c, u64 d, u32 e)
REFUSE(fd_prestat_dir_name, WASI_EBADF, u32 a, u32 b, u32 c)
REFUSE(fd_prestat_get, WASI_EBADF, u32 a, u32 b)
REFUSE(fd_pwrite, WASI_EBADF, u32 a, u32 b, u32 c, u64 d, u32 e)
REFUSE(fd_read, WASI_EBADF, u32 a, u32 b, u32 c, u32 d)
REFUSE(fd_readdir, WASI_EBADF, u32 a, u32 b, u32 c, u64 d, u32 e)
REFUSE(fd_renumber, WASI_EBADF, u32 a, u32 b)
REFUSE(fd_seek, WASI_EBADF, u32 a, u64 b, u32 c, u32 d)
REFUSE(fd_sync, WASI_EBADF, u32 a)
REFUSE(fd_tell, WASI_EBADF, u32 a, u32 b)
REFUSE(path_create_directory, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c)
REFUSE(path_filestat_get, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e)
REFUSE(path_filestat_set_times, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u64 e, u64 f,
       u32 g)
REFUSE(path_link, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g)
REFUSE(path_open, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e, u64 f, u64 g, u32 h,
       u32 i)
REFUSE(path_readlink, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
REFUSE(path_remove_directory, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c)
REFUSE(path_rename, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
REFUSE(path_symlink, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c, u32 d, u32 e)
REFUSE(path_unlink_file, WASI_ENOTCAPABLE, u32 a, u32 b, u32 c)
REFUSE(poll_oneoff, WASI_ENOSYS, u32 a, u32 b, u32 c, u32 d)
REFUSE(sock_accept, WASI_ENOSYS, u32 a, u32 b, u32 c)
REFUSE(sock_recv, WASI_ENOSYS, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f)
REFUSE(sock_send, WASI_ENOSYS, u32 a, u32 b, u32 c, u32 d, u32 e)
REFUSE(sock_shutdown, WASI_ENOSYS, u32 a, u32 b)
#pragma GCC diagnostic pop

/* ---- Guarded calls ------------------------------------------------------ */

static pthread_once_t module_once = PTHREAD_ONCE_INIT;

/* Process-wide set-up, run through pthread_once so that threads creating their first instances at
   the same time do not repeat it or overtake it. */
static void init_module(void) {
  wasm_rt_init();
  Z_prism_init_module();
}

/* A body returns nothing, since a trap can jump out of it at any point. Results go through arg,
   and the caller must look at the trap code before using them. */
typedef void (*guarded_body)(prism_wasm* instance, void* arg);

/* Runs `body` with this thread's trap target and native stack limit set,
 * restoring both afterwards. Returns 0 or the trap; after a trap the
 * instance is poisoned. Only C frames lie between the setjmp here and any
 * longjmp of a trap. */
static int run_guarded(prism_wasm* instance, uintptr_t native_stack_limit, guarded_body body,
                       void* arg) {
  jmp_buf target;
  jmp_buf* const saved_target = wasm_rt_set_trap_target(&target);
  const uintptr_t saved_limit = wasm_rt_native_stack_limit;
  /* A trap jumps over the frames that would have lowered the call depth again, so the old value
     has to be put back by hand. */
  const uint32_t saved_depth = wasm_rt_call_stack_depth;
  /* Returns 0 on the direct pass and the trap code when a trap jumps back here. The saved values
     are const and set before this call, so they are still valid after the jump. */
  int code = setjmp(target);
  if (code == 0) {
    wasm_rt_native_stack_limit = native_stack_limit;
    body(instance, arg);
  } else {
    instance->poisoned = 1;
  }
  wasm_rt_native_stack_limit = saved_limit;
  wasm_rt_call_stack_depth = saved_depth;
  wasm_rt_set_trap_target(saved_target);
  return code;
}

/* The stack grows down from the top of its block, so an overrun reaches this lowest zone before it
   leaves the block. */
static void canary_fill(prism_wasm* instance) {
  memset(instance->module.w2c_memory.data + instance->stack_base, STACK_CANARY_BYTE,
         STACK_CANARY_BYTES);
}

static int canary_intact(const prism_wasm* instance) {
  /* The host address is worked out anew on each use, because the memory's data pointer may change
     when the module's memory grows. */
  const uint8_t* zone = instance->module.w2c_memory.data + instance->stack_base;
  for (uint32_t i = 0; i < STACK_CANARY_BYTES; ++i) {
    if (zone[i] != STACK_CANARY_BYTE) return 0;
  }
  return 1;
}

typedef struct {
  uint32_t stack_bytes;
  int code;
} create_args;

static void create_body(prism_wasm* instance, void* arg) {
  create_args* args = (create_args*)arg;
  /* The order matters: the module must be instantiated before any export is called, and
     initialised before its malloc is used. */
  Z_prism_instantiate(&instance->module, &instance->wasi);
  instance->instantiated = 1;
  Z_prismZ__initialize(&instance->module);

  /* The module's own stack is 64 KiB between its data and its heap, with
   * nothing below it but data: deep nesting would overwrite that silently.
   * It gets a block of its own in the heap instead, fenced by the canary. */
  uint32_t block = Z_prismZ_malloc(&instance->module, args->stack_bytes);
  instance->buffer = Z_prismZ_malloc(&instance->module, Z_prismZ_pm_buffer_sizeof(&instance->module));
  /* Address 0 is the module's null, and the short circuit keeps pm_buffer_init from being called
     with it. Nothing is freed here, because prism_wasm_create destroys the whole instance, memory
     included, on failure. */
  if (block == 0 || instance->buffer == 0 ||
      !Z_prismZ_pm_buffer_init(&instance->module, instance->buffer)) {
    args->code = PRISM_WASM_OUT_OF_MEMORY;
    return;
  }
  /* Must be set before canary_fill, which finds the zone through it. */
  instance->stack_base = block;
  canary_fill(instance);
  /* Moves the stack pointer to the top of the new block, rounded down to 16 bytes. A block at
     70008 with 131072 bytes ends at 201080, which gives 201072. This comes last, so the calls
     above still run on the module's own stack. */
  instance->module.w2c_g0 = (block + args->stack_bytes) & ~15u;
}

prism_wasm* prism_wasm_create(uint32_t stack_bytes, uintptr_t native_stack_limit, int* code) {
  pthread_once(&module_once, init_module);
  prism_wasm* instance = (prism_wasm*)calloc(1, sizeof(prism_wasm));
  if (instance == NULL) {
    *code = PRISM_WASM_OUT_OF_MEMORY;
    return NULL;
  }
  /* Set before instantiation, so host functions called while the module starts up already have a
     memory to check against. */
  instance->wasi.memory = &instance->module.w2c_memory;
  /* Rounds up to a multiple of 16, so 200001 becomes 200016. The minimum below then leaves at
     least 64 KiB of usable stack above the canary. */
  stack_bytes = (stack_bytes + 15u) & ~15u;
  if (stack_bytes < 2 * STACK_CANARY_BYTES) stack_bytes = 2 * STACK_CANARY_BYTES;
  create_args args = {stack_bytes, PRISM_WASM_OK};
  /* A trap code takes precedence over args.code, which may still say PRISM_WASM_OK if the body was
     cut short. */
  int trap = run_guarded(instance, native_stack_limit, create_body, &args);
  *code = trap != 0 ? trap : args.code;
  if (*code != PRISM_WASM_OK) {
    prism_wasm_destroy(instance);
    return NULL;
  }
  return instance;
}

void prism_wasm_destroy(prism_wasm* instance) {
  if (instance == NULL) return;
  /* Freeing an instance that trapped half-way through instantiation must
   * still release its memory and table; both tolerate never having been
   * allocated. */
  Z_prism_free(&instance->module);
  free(instance);
}

typedef struct {
  const uint8_t* source;
  uint32_t size;
  int code;
  uint32_t out;
  uint32_t out_size;
} parse_args;

static void parse_body(prism_wasm* instance, void* arg) {
  parse_args* args = (parse_args*)arg;
  Z_prism_instance_t* module = &instance->module;
  /* The buffer is reused from call to call, so this discards the previous tree. */
  Z_prismZ_pm_buffer_clear(module, instance->buffer);
  /* An empty source still asks for one byte, so a result of 0 can only mean that memory ran out. */
  uint32_t source = Z_prismZ_malloc(module, args->size == 0 ? 1 : args->size);
  if (source == 0) {
    args->code = PRISM_WASM_OUT_OF_MEMORY;
    return;
  }
  /* The data pointer is read after malloc, which may have grown the memory and moved it. */
  memcpy(module->w2c_memory.data + source, args->source, args->size);
  Z_prismZ_pm_serialize_parse(module, instance->buffer, source, args->size, 0);
  /* The tree lies in its own buffer, so the source can go before the result is read. A trap skips
     this free, but the poisoned instance is not used for parsing again. */
  Z_prismZ_free(module, source);
  args->out = Z_prismZ_pm_buffer_value(module, instance->buffer);
  args->out_size = Z_prismZ_pm_buffer_length(module, instance->buffer);
}

/* On success out points into the module's memory and is not a copy: the caller must finish with it
   before the next parse or the destroy call. On failure out and out_size are left untouched. */
int prism_wasm_serialize_parse(prism_wasm* instance, const uint8_t* source, size_t size,
                               uintptr_t native_stack_limit, const uint8_t** out,
                               size_t* out_size) {
  if (instance->poisoned) return PRISM_WASM_POISONED;
  /* The limit of 2147483647 bytes also makes the cast to uint32_t below lossless. */
  if (size > UINT32_MAX / 2) return PRISM_WASM_TOO_LARGE;
  /* Cleared for each parse, so diagnostics read afterwards belong to this call. */
  instance->wasi.diagnostic_size = 0;
  parse_args args = {source, (uint32_t)size, PRISM_WASM_OK, 0, 0};
  int trap = run_guarded(instance, native_stack_limit, parse_body, &args);
  if (trap != 0) return trap;
  /* Checked before the results are looked at, because a stack that overran its block may have
     damaged the heap that holds them. */
  if (!canary_intact(instance)) {
    instance->poisoned = 1;
    return PRISM_WASM_STACK_OVERFLOW;
  }
  /* Running out of memory for the source does not poison the instance, so a later, smaller source
     can still be parsed. */
  if (args.code != PRISM_WASM_OK) return args.code;
  /* The module's own numbers are checked in 64 bits: 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32
     bits and appear to fit. */
  if ((uint64_t)args.out + args.out_size > instance->module.w2c_memory.size) {
    instance->poisoned = 1;
    return PRISM_WASM_BAD_OUTPUT;
  }
  *out = instance->module.w2c_memory.data + args.out;
  *out_size = args.out_size;
  return PRISM_WASM_OK;
}

/* Counts the whole linear memory, not just the part in use. WebAssembly memory can grow but not
   shrink, so a large parse leaves this figure high. */
size_t prism_wasm_memory_bytes(const prism_wasm* instance) {
  return instance->module.w2c_memory.size;
}

const char* prism_wasm_strerror(int code) {
  switch (code) {
    case PRISM_WASM_OK: return "success";
    case PRISM_WASM_STACK_OVERFLOW: return "parser stack overflow";
    case PRISM_WASM_OUT_OF_MEMORY: return "out of memory";
    case PRISM_WASM_BAD_OUTPUT: return "serialized tree outside the parser's memory";
    case PRISM_WASM_POISONED: return "parser instance unusable after an earlier trap";
    case PRISM_WASM_TOO_LARGE: return "source too large";
    /* Trap codes from run_guarded are returned through the same int, so a value not listed above
       is described by the runtime. */
    default: return wasm_rt_strerror((wasm_rt_trap_t)code);
  }
}

/* The text is not NUL-terminated, so callers need size. The pointer refers to the instance itself,
   and the next parse may overwrite the text. */
const char* prism_wasm_diagnostics(const prism_wasm* instance, size_t* size) {
  *size = instance->wasi.diagnostic_size;
  return instance->wasi.diagnostics;
}
