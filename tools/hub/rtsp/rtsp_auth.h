// Basic authentication for the RTSP server against the hub's one user name and password.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "hub/access/credentials.h"
#include "hub/access/login_delays.h"

namespace hub {

// A GstRTSPAuth (a new reference) that asks every request, OPTIONS included, for `credentials`
// in Basic authentication, decoded and compared as the web server does (Credentials::match_basic).
// Every answer goes at once. When `delays` is not null, guesses are slowed as it says: while an
// address is shut out its requests with credentials, even the right ones, get 401 with a
// Retry-After. A refused request with credentials on a connection that has not given the right
// ones closes it with the answer (RtspConnections::end_guess: on the loop's next turn, whose
// context must be the thread-default one of the thread that serves the clients).
// `credentials` and `delays` must outlive it.
GstRTSPAuth* new_rtsp_auth(const Credentials& credentials, LoginDelays* delays = nullptr);

}  // namespace hub
