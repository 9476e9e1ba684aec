/*
 * Holds two tables of HTTP requests, each with the status it must get, and plays them against a
 * hub already running on a loopback port. Each row goes out on a connection of its own through
 * raw_request() or http_get(). Mismatches are reported with EXPECT, so the remaining rows still
 * run. The order of the password rows matters, as they all come from the same address.
 */
#include "support/hub_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hub_client.h"

namespace testing_support {
namespace {

struct BadRequest {
  const char* what;
  std::string request;
  int status;
};

// The long header carries 9000 bytes, past the 8192 of 8 KiB, and is the one row to expect 431.
// For rows without "Connection: close" raw_request() reads until the hub closes or its time is up.
std::vector<BadRequest> bad_requests() {
  return {
      {"garbage", "\x16\x03\x01\x02\x00 hello\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"header over 8 KiB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404},
      {"dot dot",
       "GET /camera/../snapshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404},
      {"out of the root",
       "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404},
      {"the page's file", "GET /page.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       404},
      {"POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE", "DELETE /cameras.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
      {"a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"/live without upgrade", "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
}

// `authorization` must bring its own line break, since http_get() puts the closing blank line
// directly after it.
struct AuthCase {
  const char* path;
  const char* authorization;  // the header line sent, empty for none
  int status;
};

// Keep a right login between two wrong ones when adding rows. "!!!!" is not Base64, so that row
// tests credentials that cannot be decoded.
std::vector<AuthCase> auth_cases() {
  return {
      {"/cameras.json", "", 401},
      {"/", "", 401},
      {"/camera/x/stream.mjpg", "", 401},
      {"/cameras.json", "Authorization: Basic YW5uOnMzY3JldA==\r\n", 200},  // ann:s3cret
      {"/cameras.json", "Authorization: Basic YW5uOnMzY3JldDE=\r\n", 401},  // ann:s3cret1
      {"/", "Authorization: Basic YW5uOnMzY3JldA==\r\n", 200},
      {"/cameras.json", "Authorization: Basic Ym9iOnMzY3JldA==\r\n", 401},  // bob:s3cret
      {"/", "Authorization: Basic YW5uOnMzY3JldA==\r\n", 200},
      {"/cameras.json", "Authorization: Basic YW5uOg==\r\n", 401},  // ann:
      {"/", "Authorization: Basic YW5uOnMzY3JldA==\r\n", 200},
      {"/cameras.json", "Authorization: Basic !!!!\r\n", 401},
      {"/", "Authorization: Basic YW5uOnMzY3JldA==\r\n", 200},
  };
}

}  // namespace

void expect_bad_requests_answered(std::uint16_t port) {
  for (const auto& c : bad_requests()) {
    const HttpResponse response = raw_request(port, c.request);
    EXPECT_EQ(response.status, c.status) << c.what << ": " << response.head;
    // A new connection, so it shows that the hub still accepts clients and not only that it
    // answered the bad one.
    EXPECT_EQ(http_get(port, "/cameras.json").status, 200) << "after " << c.what;
  }
  // A HEAD answer has the length of what GET sends, and no body.
  const HttpResponse head =
      raw_request(port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is compared with a fresh GET, so the page must not change its size between the two
  // requests.
  EXPECT_EQ(head.field("Content-Length"), std::to_string(http_get(port, "/").body.size()));
}

// The Base64 texts in auth_cases() encode this value and variations of it: change them together.
const char* const kAuth = "ann:s3cret";

void expect_only_the_right_password_served(std::uint16_t port) {
  for (const auto& c : auth_cases()) {
    const HttpResponse response = http_get(port, c.path, c.authorization);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(response.field("WWW-Authenticate"), "Basic realm=\"frame-hub\"");
    }
  }
}

}  // namespace testing_support
