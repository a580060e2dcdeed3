// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

// The threads of this process, counted, and the name of the calling thread, as the system's
// tools show them. The count allocates nothing and uses no stream, so that the exit-order
// programs can take it while static objects are being destroyed.

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <pthread.h>
#endif

#include <cstddef>
#include <string>

namespace KestrinTest {

#if defined(_WIN32)
namespace Detail {

// Calls `each` with the id of every thread of this process; false when they cannot be listed.
// Allocates nothing.
template <typename Each>
bool ForEachThread(Each each) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            each(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return true;
}

// GetThreadDescription, of Windows 10 1607 and later; looked up, as the library looks up its
// counterpart. Null where there is none.
using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
inline Describe DescribeThread() {
    return reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
}

// The name of `thread`, empty when it has none. The library's names are ASCII.
inline std::string NameOf(Describe describe, HANDLE thread) {
    PWSTR wide = nullptr;
    std::string name;
    if (SUCCEEDED(describe(thread, &wide))) {
        for (const wchar_t* each = wide; *each != L'\0'; ++each) {
            name += static_cast<char>(*each);
        }
        LocalFree(wide);
    }
    return name;
}

}  // namespace Detail
#endif

// 0 when they cannot be counted.
inline std::size_t ThreadCount() {
    std::size_t count = 0;
#if defined(_WIN32)
    if (!Detail::ForEachThread([&count](DWORD) { ++count; })) {
        return 0;
    }
#else
    DIR* const listing = opendir("/proc/self/task");
    if (listing == nullptr) {
        return 0;
    }
    while (const dirent* entry = readdir(listing)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(listing);
#endif
    return count;
}

#if defined(_WIN32)
// The threads of this process that carry `name`; -1 on a Windows without thread descriptions.
inline int ThreadsNamed(const std::string& name) {
    const Detail::Describe describe = Detail::DescribeThread();
    int count = 0;
    const bool listed = describe != nullptr && Detail::ForEachThread([&](DWORD id) {
                            const HANDLE thread =
                                OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
                            if (thread != nullptr) {
                                count += Detail::NameOf(describe, thread) == name ? 1 : 0;
                                CloseHandle(thread);
                            }
                        });
    return listed ? count : -1;
}
#endif

inline std::string ThisThreadName() {
#if defined(_WIN32)
    const Detail::Describe describe = Detail::DescribeThread();
    return describe != nullptr ? Detail::NameOf(describe, GetCurrentThread()) : std::string();
#elif defined(__APPLE__) || defined(__GLIBC__) || defined(__FreeBSD__) || defined(__NetBSD__)
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
#else
    return {};
#endif
}

}  // namespace KestrinTest
