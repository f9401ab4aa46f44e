#pragma once

namespace veltvpn {

// The block at the moment of the request: the control API puts it in place
// itself, right after recording the wish, so nothing leaves in the clear until
// the worker's next pass. False when it could not be applied (the worker tries
// again).
bool HoldBlockForWantedConnection();

// The worker's removal while no connection is wanted. The check and the removal
// run under the same lock as the request's block, so a Connect arriving
// meanwhile never loses its block to an idle pass.
void ReleaseBlockUnlessWanted();

// The removal at a stop of the service, whatever the wish.
void ReleaseBlockForStop();

}  // namespace veltvpn
