/*
 * Makes a uniquely named folder under /tmp, removed with its contents when its object goes, and
 * reads and writes whole files as raw bytes.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempFolder::TempFolder(const std::string& name) {
  std::string pattern = "/tmp/" + name + "-XXXXXX";
  // mkdtemp fills in the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempFolder::~TempFolder() noexcept {
  std::error_code ignored;  // a folder left behind costs disk space only
  std::filesystem::remove_all(path_, ignored);
}

std::string file_bytes(const std::string& path) {
  // A file that cannot be opened gives an empty string, as an empty file does.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  // Flushing here reports a failed open or buffered write, which the destructor would drop.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace testing_support
