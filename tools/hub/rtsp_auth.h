// Basic authentication for the RTSP server against the hub's one user name and password.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "hub/credentials.h"

namespace hub {

// A GstRTSPAuth (a new reference) that asks every request, OPTIONS included, for `credentials`
// in Basic authentication, decoded and compared as the web server does (Credentials::match_basic).
// `credentials` must outlive it.
GstRTSPAuth* new_rtsp_auth(const Credentials& credentials);

}  // namespace hub
