// SIGHUP, the signal that asks a daemon to read its configuration again (systemd's reload).
#pragma once

namespace hub {

// From now on SIGHUP is noted instead of ending the process, for wait_for_hangup(). Linux only.
void note_hangups();

// Sleeps until a SIGHUP came since the last return (true; several at once are one), or until
// end_hangup_wait() is called from another thread (false, at once from then on). No tick: the
// signal's handler wakes it.
bool wait_for_hangup();
void end_hangup_wait() noexcept;

}  // namespace hub
