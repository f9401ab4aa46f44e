#pragma once

namespace veltvpn {

// The block at the moment of the request: the control API puts it in place
// itself, right after recording the wish, so nothing leaves in the clear until
// the worker's next pass. False when it could not be applied (the worker tries
// again). The request and the worker's first pass both ask for it; the block of
// the same wish is applied once.
bool HoldBlockForWantedConnection();

// The block applied again whatever is in place, with what is known now (the
// endpoint and DNS of a configuration just written). One transaction: no gap.
bool RenewBlockForWantedConnection();

// The worker's removal while no connection is wanted. The check and the removal
// run under the same lock as the request's block, so a Connect arriving
// meanwhile never loses its block to an idle pass.
void ReleaseBlockUnlessWanted();

// The removal at a stop of the service, whatever the wish.
void ReleaseBlockForStop();

// The record of which wish's block is in place dropped, the filters left as
// they are: for a process whose wish epochs start over (tests do), where an old
// record could otherwise pass for the block of a new wish.
void ForgetBlockInPlace();

}  // namespace veltvpn
