/*
 * Gives each object a fresh folder in a directory next to the template prefix, builds the command
 * lines that run Windows programs in the prefix inside that folder, and at the end stops those
 * programs before it deletes the folder.
 */
#include "support/wine.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/command.h"

namespace testing_support {

WinePrefix::WinePrefix(std::string runner, std::string template_prefix)
    : runner_(std::move(runner)), template_(std::move(template_prefix)) {
  const std::filesystem::path copies = template_ + "-copies";
  std::filesystem::create_directories(copies);
  std::string folder = (copies / "test.XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  folder_ = folder;
}

WinePrefix::~WinePrefix() {
  try {
    // Ends the programs first, since one still running could write files into the folder while it
    // is being deleted.
    run_command({runner_, "--end", folder_ + "/prefix"});
    std::filesystem::remove_all(folder_);
  } catch (...) {
    // A prefix left behind costs disk space only; the test's result stands.
  }
}

std::vector<std::string> WinePrefix::command(const std::string& exe,
                                             const std::vector<std::string>& args) const {
  std::vector<std::string> argv{runner_,   "--display",         "--template",
                                template_, folder_ + "/prefix", exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string without_crlf(std::string text) {
  // The search resumes at the line feed, so CR CR LF loses one CR only.
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.erase(at, 1);
  return text;
}

}  // namespace testing_support
