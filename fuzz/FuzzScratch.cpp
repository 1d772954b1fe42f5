/*
 * Gives the fuzz targets one temporary folder per process, and checks that end the process through
 * abort, which libFuzzer reports as a crash.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "FuzzTargets.h"

namespace velmora::fuzz {

namespace {

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

const std::filesystem::path& ScratchFolder() {
  // Built on the first call and removed at normal exit; abort skips the destructor, so the folder
  // stays behind after a failed check.
  static const Scratch scratch;
  return scratch.path();
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) std::abort();
}

}  // namespace velmora::fuzz
