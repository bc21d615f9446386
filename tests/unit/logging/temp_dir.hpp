// A real folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace mk::testing {

// Owns a uniquely named folder for its lifetime. Copying is deleted so that the folder is removed
// exactly once.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mk-log-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it is handed the string's own writable
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps the destructor from throwing if removal fails.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode and truncation make the file hold exactly these bytes, with no line-ending
// translation and no leftover tail.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mk::testing
