/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A malloc that behaves as bionic's does at start-up: on its first
 * allocation, with its lock held, it opens, reads and closes a file through
 * the PLT, where a test's interposers see the calls. Preloaded under a test
 * executable (LD_PRELOAD), it turns an interposer that allocates on that
 * path into a clear failure instead of bionic's silent deadlock: malloc
 * entered again while its lock is held prints a line and aborts. Everything
 * else is glibc's own allocator.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* pointer);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static int initialized;
static __thread int holdingTheLock;

static void firstAllocation(void) {
  if (holdingTheLock) {
    static const char message[] =
        "startup_allocator: malloc entered again while its lock is held "
        "(bionic would deadlock here)\n";
    (void)!write(STDERR_FILENO, message, sizeof(message) - 1);
    abort();
  }
  if (__atomic_load_n(&initialized, __ATOMIC_ACQUIRE)) return;
  holdingTheLock = 1;
  /* As jemalloc's pages_boot reads the overcommit setting. */
  char buffer[64];
  const int fd = open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!read(fd, buffer, sizeof(buffer));
    close(fd);
  }
  holdingTheLock = 0;
  __atomic_store_n(&initialized, 1, __ATOMIC_RELEASE);
}

void* malloc(size_t size) {
  firstAllocation();
  return __libc_malloc(size);
}

void free(void* pointer) { __libc_free(pointer); }

void* calloc(size_t count, size_t size) {
  firstAllocation();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  firstAllocation();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  firstAllocation();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == NULL) return 12; /* ENOMEM */
  *out = pointer;
  return 0;
}
