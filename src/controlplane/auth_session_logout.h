#pragma once

namespace veltvpn {

// Signs out: forgets the token, deletes the session files, empties the server
// catalog and selection, asks the worker to disconnect and opens the network.
void Logout();

}  // namespace veltvpn
