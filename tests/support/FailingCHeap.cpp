// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The C library's malloc and calloc, failing on a thread while FailingHeap fails every
// allocation there: what the C library allocates for a thread on its behalf (a slot for a
// thread-specific key, the record of a thread_local's destructor) fails too. Everything else
// goes to glibc's own allocator, which free() serves as usual. Left out under the sanitizers,
// whose runtimes own malloc.

#include "support/FailingHeap.hpp"
#include "support/Runtime.hpp"

#include <cerrno>
#include <cstddef>

#if !defined(KESTRIN_TEST_SANITIZED) && defined(__GLIBC__)

extern "C" {

void* __libc_malloc(std::size_t size);                     // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t count, std::size_t size);  // NOLINT(bugprone-reserved-identifier)

void* malloc(std::size_t size) noexcept {
    if (KestrinTest::FailingHeap::FailsAllOnThisThread()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    if (KestrinTest::FailingHeap::FailsAllOnThisThread()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

}  // extern "C"

#endif
