// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

#include <cstdint>

namespace KestrinBench {

// Live heap use counted by this binary's replacement of the global operator new and delete:
// the usable size of every block (as malloc_usable_size reports it, or _msize on Windows; glibc
// adds an 8-byte header to each) and the number of blocks, allocated minus freed while counting
// was on.
struct HeapUse {
    std::int64_t bytes = 0;
    std::int64_t blocks = 0;
};

// Counting is off by default, so that the other cases pay only one relaxed load per
// allocation. While it is on, allocations on every thread are counted; keep other threads
// quiet, and free inside the window only what was allocated inside it.
void StartCountingHeap();
HeapUse StopCountingHeap();
// What is live so far, counting on.
HeapUse PeekCountingHeap();

}  // namespace KestrinBench
