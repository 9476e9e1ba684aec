/*
 * Turns failures into one line on standard error and an exit status: run_program catches what
 * escapes the body and hands it to report, which prints it and returns the status. A SystemError
 * made from a net::SysError takes its text from failure_text.
 */
#include "common/tool_error.h"

#include <cstdio>
#include <exception>

#include "common/command_line.h"
#include "net/socket.h"

namespace tool {
namespace {

int report(const char* program, const std::exception& e, int status) {
  std::fprintf(stderr, "%s: %s\n", program, one_line(e.what()).c_str());
  return status;
}

}  // namespace

SystemError::SystemError(const std::string& call, const std::string& message)
    : std::runtime_error(call + " failed: " + message) {}

SystemError::SystemError(const net::SysError& error) : std::runtime_error(failure_text(error)) {}

std::string failure_text(const net::SysError& error) {
  return std::string(error.call) + " failed: " + net::error_text(error.code) + " (error " +
         std::to_string(error.code) + ")";
}

int run_program(const char* program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const UsageError& e) {
    // UsageError has to be caught first: it is a std::exception too, and the broader handler would
    // give it status 1.
    return report(program, e, 2);
  } catch (const std::exception& e) {
    // SystemError, and whatever a library throws: the run failed, not the command line.
    return report(program, e, 1);
  }
}

}  // namespace tool
