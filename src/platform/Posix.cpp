// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The platform seam's form for POSIX systems. Each system's extension is taken where the
// build's feature test found it (KESTRIN_HAVE_* from src/CMakeLists.txt), with the POSIX
// fallback otherwise.

#include "platform/Platform.hpp"

#include <pthread.h>

#if defined(KESTRIN_HAVE_MEMBARRIER)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(KESTRIN_HAVE_PTHREAD_SET_NAME_NP)
#include <pthread_np.h>
#endif

namespace Kestrin::Time::Boost::Platform {

ThreadId CurrentThreadId() noexcept {
    return pthread_self();
}

bool SameThread(ThreadId one, ThreadId other) noexcept {
    return pthread_equal(one, other) != 0;
}

void* Thread::Run(void* thread) {
    const auto& self = *static_cast<const Thread*>(thread);
    self.function(self.argument);
    return nullptr;
}

int Thread::Start(Function run, void* with) noexcept {
    function = run;
    argument = with;
    const int error = pthread_create(&id, nullptr, Run, this);
    started = error == 0;
    return error;
}

bool Thread::IsCurrent() const noexcept {
    return started && SameThread(id, CurrentThreadId());
}

void Thread::Join() noexcept {
    pthread_join(id, nullptr);
    started = false;
}

void Thread::Detach() noexcept {
    pthread_detach(id);
    started = false;
}

void NameCurrentThread(const char* name) noexcept {
    // A system call on this thread's own name; it cannot fail for a name of legal length.
#if defined(KESTRIN_HAVE_PTHREAD_SETNAME_NP_2)
    (void)pthread_setname_np(pthread_self(), name);  // glibc, musl, FreeBSD 12.2+
#elif defined(KESTRIN_HAVE_PTHREAD_SETNAME_NP_1)
    (void)pthread_setname_np(name);  // macOS: names the calling thread only
#elif defined(KESTRIN_HAVE_PTHREAD_SET_NAME_NP)
    pthread_set_name_np(pthread_self(), name);  // OpenBSD, older FreeBSD
#else
    (void)name;
#endif
}

bool NamesThreads() noexcept {
#if defined(KESTRIN_HAVE_PTHREAD_SETNAME_NP_2) || defined(KESTRIN_HAVE_PTHREAD_SETNAME_NP_1) || \
    defined(KESTRIN_HAVE_PTHREAD_SET_NAME_NP)
    return true;
#else
    return false;
#endif
}

namespace {

void EndThread(void* record) noexcept {
    auto& armed = *static_cast<ThreadExitRecord*>(record);
    armed.atExit(armed);
}

}  // namespace

ThreadExitSlot::ThreadExitSlot() noexcept : made(pthread_key_create(&key, EndThread) == 0) {}

bool ThreadExitSlot::Arm(ThreadExitRecord& record) noexcept {
    return made && pthread_setspecific(key, &record) == 0;
}

int InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    return pthread_atfork(prepare, parent, child);
}

bool BarrierOnEveryThread() noexcept {
#if defined(KESTRIN_HAVE_MEMBARRIER)
    return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

bool RegisterForBarriers() noexcept {
#if defined(KESTRIN_HAVE_MEMBARRIER)
    const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
           BarrierOnEveryThread();
#else
    return false;
#endif
}

}  // namespace Kestrin::Time::Boost::Platform
