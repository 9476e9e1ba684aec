/*
 * Creates a uniquely named folder and deletes its whole tree on destruction, without throwing
 * there.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

TempFolder::TempFolder(const std::string& name) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
  // real path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempFolder::~TempFolder() noexcept {
  std::error_code ignored;  // a folder left behind costs disk space only
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testing_support
