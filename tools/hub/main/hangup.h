// SIGHUP, the signal that asks a daemon to read its configuration again (systemd's reload).
#pragma once

namespace hub {

// From now on SIGHUP is noted instead of ending the process. Linux only.
void note_hangups();

// Whether a SIGHUP came since the last call.
bool take_hangup();

}  // namespace hub
