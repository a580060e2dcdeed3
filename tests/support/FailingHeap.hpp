// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstdint>

namespace KestrinTest::FailingHeap {

// A heap that counts allocations and fails them on request, for a test binary that links
// FailingHeap.cpp with ReplacedHeap.cpp: every form of the global operator new and delete in the
// process (the library's included) ends here. Nothing is counted or failed until asked. A binary
// that also links FailingCHeap.cpp fails the C library's malloc and calloc too while every
// allocation fails on a thread.

// On the calling thread: counts its allocations from now, and fails the `failAt`th (none when
// it is 0).
void CountOnThisThread(std::uint64_t failAt = 0) noexcept;
// On the calling thread: fails every allocation from now.
void FailAllOnThisThread() noexcept;
// Whether every allocation fails on the calling thread.
bool FailsAllOnThisThread() noexcept;
// On the calling thread: stops counting and failing; returns the allocations counted.
std::uint64_t StopOnThisThread() noexcept;
// The blocks that the calling thread allocated, less those it freed, over its life.
std::int64_t LiveBlocksOfThisThread() noexcept;

// On every thread but exempt ones: counts allocations from now, and fails the `failAt`th.
void CountEverywhere(std::uint64_t failAt) noexcept;
// Stops counting and failing everywhere; returns the allocations counted.
std::uint64_t StopEverywhere() noexcept;
// Set on a thread whose allocations CountEverywhere neither counts nor fails. Zero-initialised,
// so that it needs no initialisation code on any thread.
extern thread_local bool exempt;

}  // namespace KestrinTest::FailingHeap
