#pragma once

namespace veltvpn::platform::child_env {

// The whole environment of every program this service starts as root: a fixed
// search path and the C locale, nothing of the caller's (BASH_ENV, IFS, LD_*,
// a locale that changes what a tool parses). Static, so a signal handler may use it.
char* const* Fixed();

}  // namespace veltvpn::platform::child_env
