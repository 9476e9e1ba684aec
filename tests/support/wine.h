// Windows programs under wine in end-to-end tests, run through cmake/wine-run.sh.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A wine prefix of the test process's own, made on first use as a copy of a template prefix and
// removed, with every program still running in it, when the object goes. Wine 8 makes sockets
// inside the prefix's wineserver, in the network namespace where that started: a test process in
// a private network namespace needs a wineserver, and so a prefix, of its own.
class WinePrefix {
 public:
  // `runner`: wine-run.sh. The copy is made beside `template_prefix`, on the same file system.
  WinePrefix(std::string runner, std::string template_prefix);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // The command that runs the Windows program `exe` with `args` in this prefix, on the X display
  // of the environment it is started with (none when DISPLAY is unset).
  std::vector<std::string> command(const std::string& exe,
                                   const std::vector<std::string>& args = {}) const;

 private:
  std::string runner_;
  std::string template_;
  std::string folder_;  // holds the prefix
};

// `text` with the Windows console's line ends (CR LF) turned into line feeds; a lone CR stays.
std::string without_crlf(std::string text);

}  // namespace testing_support
