// Shared pieces of the test suite: temporary folders, file text, and running the programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

/// A fresh folder below the system's temporary folder, removed with everything in it when the
/// object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// The whole content of a file ("" when it cannot be read).
std::string ReadText(const std::filesystem::path& file);
/// Writes `text` to `file`, replacing it.
void WriteText(const std::filesystem::path& file, const std::string& text);

/// What a program printed and how it ended.
struct ProgramResult {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// Runs a built program (a path below the build folder, such as "src/velmora") with `args`
/// in the working folder `cwd`, no shell involved.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd);

}  // namespace velmora::testing
