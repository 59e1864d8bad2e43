// The C library's memory and process functions the modules (and clang's
// mm_malloc.h) call, as libSystem provides them on macOS.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* malloc(size_t n);
void* calloc(size_t count, size_t n);
void* realloc(void* p, size_t n);
void free(void* p);
int posix_memalign(void** p, size_t alignment, size_t n);
__attribute__((noreturn)) void abort(void);

#ifdef __cplusplus
}
#endif
