// Checks that every build of frame-hub must pass alike, on Linux and under wine: tables of
// requests and the answers they must get. They report through GoogleTest's EXPECT macros.
#pragma once

#include <cstdint>

namespace testing_support {

// Sends requests that the hub on `port` must refuse, each as it is, and expects its status, and
// after each that the hub still serves; then that a HEAD of the page has GET's length and no body.
void expect_bad_requests_answered(std::uint16_t port);

// The credentials of expect_only_the_right_password_served: "ann:s3cret".
extern const char* const kAuth;

// GETs without a password, with wrong ones and with the right one from a hub started with --auth
// kAuth (or a file holding it) on `port`: only the right one is served, the others get 401 and
// Basic's challenge. Each wrong password follows a right one, which starts the address again, so
// that it is never shut out (LoginDelays).
void expect_only_the_right_password_served(std::uint16_t port);

}  // namespace testing_support
