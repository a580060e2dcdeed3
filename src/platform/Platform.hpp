// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// The library's one seam to the operating system: everything it needs beyond standard C++ and
// Boost. Posix.cpp holds the form for POSIX systems, Windows.cpp the one for Windows (Win32 and
// the standard library only, no pthreads); AdaptiveMutex.hpp picks its mutex the same way.
// Nothing else in the library names a system call or tests a platform macro: it asks here.
//
// Extensions of one system (glibc's adaptive mutex, Linux's membarrier, each system's way of
// naming a thread) are found by the build's feature tests (src/CMakeLists.txt), each with a
// POSIX fallback; KESTRIN_FORCE_POSIX_FALLBACKS makes a Linux build take every fallback.

#if defined(_WIN32)
#define KESTRIN_PLATFORM_WINDOWS 1
#define KESTRIN_PLATFORM_HAS_FORK 0
#else
#define KESTRIN_PLATFORM_POSIX 1
#define KESTRIN_PLATFORM_HAS_FORK 1
#include <pthread.h>
#endif

#include <cstddef>

namespace Kestrin::Time::Boost::Platform {

// What Boost.Asio's operations take beyond their size on the POSIX reactors, for the rooms
// that handlers keep for their operation (WaitMemory): on Windows each also carries an
// OVERLAPPED and its completion-port state, 32 bytes in Boost 1.74 (a duration timer's wait
// 136 bytes instead of 104, a post 80 instead of 48).
#if KESTRIN_PLATFORM_WINDOWS
inline constexpr std::size_t kAsioOperationExtraBytes = 32;
#else
inline constexpr std::size_t kAsioOperationExtraBytes = 0;
#endif

#if KESTRIN_PLATFORM_WINDOWS
using ThreadId = unsigned long;  // DWORD
#else
using ThreadId = pthread_t;
#endif

ThreadId CurrentThreadId() noexcept;
bool SameThread(ThreadId one, ThreadId other) noexcept;

// A thread that runs `function(argument)`. Starting one allocates nothing on the heap (a
// std::thread allocates its start-up state), so that a forked child can start one without
// memory: the thread reads what to run from this object, which stays where it is. Neither
// copyable nor movable; the owner joins or detaches it.
class Thread {
public:
    using Function = void (*)(void*);

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0, or the system's error number (errno's values) when it refuses.
    int Start(Function function, void* argument) noexcept;
    // These read what Start wrote once the thread was running: from the new thread itself,
    // only once something has ordered them after Start's return (the library's loop thread
    // reads them in handlers posted later).
    bool Joinable() const noexcept { return started; }
    // Whether the calling thread is this one.
    bool IsCurrent() const noexcept;
    // Requires Joinable().
    ThreadId Id() const noexcept { return id; }
    void Join() noexcept;
    void Detach() noexcept;
    // In a forked child, for a thread that did not survive the fork: its handle must not reach
    // any thread call (its descriptor lies in memory the C library has taken back).
    void Forget() noexcept { started = false; }

private:
#if KESTRIN_PLATFORM_WINDOWS
    static unsigned __stdcall Run(void* thread);
    void* handle = nullptr;
#else
    static void* Run(void* thread);
#endif
    Function function = nullptr;
    void* argument = nullptr;
    ThreadId id{};
    bool started = false;
};

// Names the calling thread as debuggers and the system's tools show it, where the platform
// allows; at most 15 characters (Linux's limit). Quietly does nothing elsewhere.
void NameCurrentThread(const char* name) noexcept;
// Whether NameCurrentThread names threads in this build.
bool NamesThreads() noexcept;

// A thread-exit hook that does not depend on the order in which a platform tears down a
// thread's storage. With emulated TLS (MinGW's thread_local), a thread's thread_local objects
// may be freed before, or after, any other thread-exit code runs; so what the hook needs lives
// in a record of the caller's own (on the heap), which the platform's thread-specific slot
// (a pthread key, a Windows fiber-local slot) holds and hands to the hook.
struct ThreadExitRecord {
    // Runs on the ending thread, once, with the record that was armed.
    void (*atExit)(ThreadExitRecord& record) noexcept = nullptr;
};

// Makes the platform's slot; one per use, kept for the process's life (its destructor frees
// nothing: threads may still end after static destruction).
class ThreadExitSlot {
public:
    ThreadExitSlot() noexcept;
    ThreadExitSlot(const ThreadExitSlot&) = delete;
    ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;
    ~ThreadExitSlot() = default;

    // Has `record.atExit(record)` run when the calling thread ends. False when the system
    // refuses (no slot, or no memory for the value); the record is then not armed.
    bool Arm(ThreadExitRecord& record) noexcept;

private:
#if KESTRIN_PLATFORM_WINDOWS
    unsigned long index = 0;
#else
    pthread_key_t key{};
#endif
    bool made = false;
};

#if KESTRIN_PLATFORM_HAS_FORK

// What the fork gate (service-provider/ForkGate.cpp) needs; only where fork() exists.

// fork() handlers (pthread_atfork): 0 or the system's error number (ENOMEM for want of memory).
int InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// Expedited memory barriers on every thread of the process (Linux's membarrier). Registers the
// process for them and runs one, so that a kernel or a filter that refuses them is found before
// anything relies on them; false then, and where the system has none.
bool RegisterForBarriers() noexcept;
// Every running thread of the process has executed a full memory barrier when it returns true;
// false when the system refuses, whatever the reason (the kernel allocates a CPU mask for it,
// ENOMEM, and a seccomp filter may refuse the call with any error), also after registering.
bool BarrierOnEveryThread() noexcept;

#endif

}  // namespace Kestrin::Time::Boost::Platform
