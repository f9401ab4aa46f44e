#pragma once

namespace veltvpn {

// Turns the signed-in session into a current WireGuard configuration file; true
// only when the file was written in this run. Also puts gCpBaseUrl
// (controlplane/cp_base_url.h) in normal form once the control-plane host resolves.
bool Bootstrap();

}  // namespace veltvpn
