// A folder of a test's own for its files, removed with what it holds when the object goes: no two
// runs, and no two users, share a path, and nothing is left behind.
#pragma once

#include <string>

namespace testing_support {

class TempFolder {
 public:
  // Makes /tmp/<name>-XXXXXX; throws std::runtime_error naming mkdtemp and the error.
  explicit TempFolder(const std::string& name);
  ~TempFolder() noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string file_bytes(const std::string& path);
// Writes `bytes` as the whole of the file at `path`; throws std::runtime_error when it cannot.
void write_bytes(const std::string& path, const std::string& bytes);

}  // namespace testing_support
