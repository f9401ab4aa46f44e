#pragma once

#include "platform/filter.h"

namespace veltvpn {

enum class CpPinningContext { kBaseline, kUpdate };

// Resolves the control plane's host and adds TCP and UDP permits for each of its
// addresses to the caller's transaction, logging in the wording of the caller.
// Failures are logged and counted only. An update then deletes the earlier pins,
// once at least one address got its permits.
// A baseline whose lookup fails pins the addresses pinned last instead.
void PinControlPlaneV4(platform::FilterSession& engine, CpPinningContext context);

// Once the block is gone the next one resolves afresh, with nothing to fall back on.
void ForgetLastPinnedControlPlane();

}  // namespace veltvpn
