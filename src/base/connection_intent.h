#pragma once

namespace veltvpn {

// The user's wish, kept in the data folder so that a restart after a crash (or a
// kill, or a power loss) knows a connection is still wanted. Written on every
// Connect and Disconnect; false when it could not be written.
bool RecordConnectionWanted(bool wanted);

// Written by a clean stop of the service: the next start begins disconnected
// whatever the wish was.
bool RecordCleanStop();

// Once per start: true when the wish was "connected" and the previous run did
// not end in a clean stop. Consumes the clean-stop marker, so a later crash of
// this run counts as one.
bool TakeResumeDecision();

}  // namespace veltvpn
