// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
// The platform seam's form for Windows: Win32 and the C runtime only, no pthreads, so that MSVC
// builds it as MinGW does. There is no fork() here, so nothing of the fork gate's
// (platform/NoForkGate.hpp stands in for it).

#include "platform/Platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <process.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace Kestrin::Time::Boost::Platform {

ThreadId CurrentThreadId() noexcept {
    return GetCurrentThreadId();
}

bool SameThread(ThreadId one, ThreadId other) noexcept {
    return one == other;
}

unsigned __stdcall Thread::Run(void* thread) {
    const auto& self = *static_cast<const Thread*>(thread);
    self.function(self.argument);
    return 0;
}

int Thread::Start(Function run, void* with) noexcept {
    function = run;
    argument = with;
    unsigned threadId = 0;
    // _beginthreadex rather than CreateThread: the C runtime sets up its own state for the thread.
    const std::uintptr_t made = _beginthreadex(nullptr, 0, Run, this, 0, &threadId);
    if (made == 0) {
        return errno != 0 ? errno : EAGAIN;
    }
    handle = reinterpret_cast<void*>(made);  // NOLINT(performance-no-int-to-ptr): a HANDLE
    id = threadId;
    started = true;
    return 0;
}

bool Thread::IsCurrent() const noexcept {
    return started && id == GetCurrentThreadId();
}

void Thread::Join() noexcept {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    handle = nullptr;
    started = false;
}

void Thread::Detach() noexcept {
    CloseHandle(handle);
    handle = nullptr;
    started = false;
}

void NameCurrentThread(const char* name) noexcept {
    // Windows 10 1607 and later, and Wine; looked up, so that the library loads on older ones.
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found =
        kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    if (found == nullptr) {
        return;
    }
    wchar_t wide[16] = {};
    for (std::size_t each = 0; each + 1 < std::size(wide) && name[each] != '\0'; ++each) {
        wide[each] = static_cast<unsigned char>(name[each]);  // the library's names are ASCII
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): GetProcAddress's way
    (void)reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(found))(GetCurrentThread(), wide);
}

bool NamesThreads() noexcept {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr && GetProcAddress(kernel, "SetThreadDescription") != nullptr;
}

namespace {

void NTAPI EndThread(void* record) {
    if (record != nullptr) {
        auto& armed = *static_cast<ThreadExitRecord*>(record);
        armed.atExit(armed);
    }
}

}  // namespace

// A fiber-local slot: unlike a TLS slot it takes a callback, which Windows runs with the
// thread's value when the thread ends.
ThreadExitSlot::ThreadExitSlot() noexcept : index(FlsAlloc(EndThread)) {
    made = index != FLS_OUT_OF_INDEXES;
}

bool ThreadExitSlot::Arm(ThreadExitRecord& record) noexcept {
    return made && FlsSetValue(index, &record) != 0;
}

}  // namespace Kestrin::Time::Boost::Platform
