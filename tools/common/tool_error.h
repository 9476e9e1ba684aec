// How a companion program fails: every failure reaches the user as one line on standard error,
// "<program>: <what>", and ends the program with a status that says whose the fault is.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "net/socket_types.h"

namespace tool {

// A command line that cannot be carried out (a bad option, a file that cannot be read, a port
// that another program holds, ...): exit status 2. what() is the line the user gets.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A system call, or a library call standing in for one, that failed where the command line was
// fine: exit status 1. what() names the call and carries the system's message.
class SystemError : public std::runtime_error {
 public:
  // "<call> failed: <message>"; `message` is the system's (strerror, pcap_geterr, ...).
  SystemError(const std::string& call, const std::string& message);
  // As failure_text() words it.
  explicit SystemError(const net::SysError& error);
};

// "recvmmsg failed: Cannot allocate memory (error 12)": the call, the system's message for the
// error and its code. The one wording of a failed call for every companion program.
std::string failure_text(const net::SysError& error);

// Runs a program's `body` and returns its exit status. An exception that escapes it ends the
// program after one line "<program>: <what>" on standard error: a UsageError with status 2, a
// SystemError or anything else with status 1.
int run_program(const char* program, const std::function<int()>& body);

}  // namespace tool
