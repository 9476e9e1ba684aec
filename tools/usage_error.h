// A command line that the sender cannot carry out: one line for the user, exit status 2.
#pragma once

#include <stdexcept>

namespace sender {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace sender
