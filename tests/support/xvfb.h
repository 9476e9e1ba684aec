// A private X server for tests: Xvfb on the first free display, stopped with the object.
#pragma once

#include <memory>
#include <string>

#include "support/subprocess.h"

namespace testing_support {

class Xvfb {
 public:
  // Starts Xvfb on a free display with a 1920x1200 24-bit screen; throws if it does not come up.
  Xvfb();
  ~Xvfb();
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

}  // namespace testing_support
