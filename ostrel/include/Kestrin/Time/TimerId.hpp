// SPDX-License-Identifier: BSL-1.0
// Copyright 2026 Kestrin Time Boost

#pragma once

namespace Kestrin::Time {

/// Opaque handle of a started timer entry. It is declared and never defined: a handle is a
/// `TimerId*` whose numeric value identifies the entry, and a null handle means that nothing
/// was registered.
struct TimerId;

}  // namespace Kestrin::Time
