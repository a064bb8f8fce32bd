// prefetch_line: start loading the cache line that holds an address.
//
// GCC treats __builtin_prefetch as free of effects and deletes it, with the
// computation of its address, when that address comes from a call it finds
// pure (a lookup's guess of where a key lies, say): the lookups' prefetches
// then silently do nothing. An asm statement marked volatile it must keep.
// A hint only: the address need not be valid, and nothing is read.
#pragma once

namespace common {

inline void prefetch_line(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace common
