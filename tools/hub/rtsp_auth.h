// Basic authentication for the RTSP server against the hub's one user name and password.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "hub/credentials.h"
#include "hub/login_delays.h"

namespace hub {

// A GstRTSPAuth (a new reference) that asks every request, OPTIONS included, for `credentials`
// in Basic authentication, decoded and compared as the web server does (Credentials::match_basic).
// When `delays` is not null, a wrong one's 401 waits as it says, on a timer of the server's loop
// (the loop's context must be the thread-default one of the thread that serves the clients).
// `credentials` and `delays` must outlive it.
GstRTSPAuth* new_rtsp_auth(const Credentials& credentials, LoginDelays* delays = nullptr);

}  // namespace hub
