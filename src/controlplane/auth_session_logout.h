#pragma once

#include <functional>

namespace veltvpn {

// Signs out: forgets the token, deletes the session files, empties the server
// catalog and selection and asks the worker to disconnect. `openNetwork` runs
// last; the caller passes the kill switch's removal, which this layer cannot see.
void Logout(const std::function<void()>& openNetwork);

}  // namespace veltvpn
