/* SPDX-License-Identifier: MIT */
/*
 * Copies between a caller-supplied address in this process and a local buffer, without
 * ever faulting: an unmapped or (for writes) read-only page ends the copy. Used wherever
 * the virtual board touches memory that a client named (the preload in the client, the
 * kernel stand-in in the daemon), so a bad pointer becomes EFAULT instead of a crash.
 *
 * Plain C with raw system calls, so the preload can use it without the C++ runtime and
 * without going through its own wrappers of read, write and close.
 */
#ifndef OWN_MEMORY_H
#define OWN_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies n bytes between [addr, addr+n) and buf (to_addr: from buf into addr; otherwise
 * from addr into buf) and returns how many bytes from the start were copied.
 */
size_t own_memory_copy(uintptr_t addr, void *buf, size_t n, int to_addr);

#ifdef __cplusplus
}
#endif

#endif /* OWN_MEMORY_H */
