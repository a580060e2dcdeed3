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

// 0 when they cannot be counted.
inline std::size_t ThreadCount() {
    std::size_t count = 0;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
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
inline int ThreadsNamed(const char* name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    const HANDLE snapshot =
        describe == nullptr ? INVALID_HANDLE_VALUE : CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) {
            continue;
        }
        const HANDLE thread =
            OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        PWSTR wide = nullptr;
        if (thread != nullptr && SUCCEEDED(describe(thread, &wide))) {
            const char* each = name;
            const wchar_t* other = wide;
            while (*each != '\0' && static_cast<wchar_t>(*each) == *other) {
                ++each;
                ++other;
            }
            count += *each == '\0' && *other == L'\0' ? 1 : 0;
            LocalFree(wide);
        }
        if (thread != nullptr) {
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
    return count;
}
#endif

inline std::string ThisThreadName() {
#if defined(_WIN32)
    // Windows 10 1607 and later; looked up, as the library looks up its counterpart.
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    std::string name;
    if (describe != nullptr && SUCCEEDED(describe(GetCurrentThread(), &wide))) {
        for (const wchar_t* each = wide; *each != L'\0'; ++each) {
            name += static_cast<char>(*each);  // the library's names are ASCII
        }
        LocalFree(wide);
    }
    return name;
#elif defined(__APPLE__) || defined(__GLIBC__) || defined(__FreeBSD__) || defined(__NetBSD__)
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
#else
    return {};
#endif
}

}  // namespace KestrinTest
