// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost
//
/// \file
/// The handle of a started timer entry.
#pragma once

namespace Kestrin::Time {

/// \struct Kestrin::Time::TimerId TimerId.hpp <Kestrin/Time/TimerId.hpp>
/// The opaque handle of a started timer entry, used only as a `TimerId*`.
///
/// The structure is declared and never defined: a handle is a `TimerId*` whose value is the
/// entry's number, never to be dereferenced. `Start` returns the new entry's handle, or null
/// when it registered nothing (an empty callback, or a time that had already come, whose
/// `Expired` has then been called already); `Cancel` takes a handle back.
///
/// Handles are drawn from one counter per process, shared by duration and deadline timers: the
/// first is 1, each later one is greater, and none repeats in a process, so a handle also names
/// its entry after the entry has finished. Compare handles for equality, or by their value as
/// an unsigned 64-bit number (`reinterpret_cast<std::uintptr_t>(handle)`) for their order. A
/// handle is meaningful only to the timer object whose `Start` returned it: `Cancel` ignores
/// null handles, handles of other timer objects and handles of finished entries.
struct TimerId;

}  // namespace Kestrin::Time
