#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "base/Mem.h"
#include "run/Velmora_main.h"

namespace velmora::fuzz {

namespace {

/// Parses `args` after the program's name as the program does; nullopt when it stops, or when
/// it has nothing more to do (--help).
std::optional<RunConfig> Parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string name = "velmora";
  argv.push_back(name.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  RunConfig config;
  try {
    if (ParseOptions(static_cast<int>(argv.size()) - 1, argv.data(), config)) return std::nullopt;
    CheckConfig(config);
    CheckStateSize(config, 1e9);
  } catch (const RunError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return config;
}

}  // namespace

int Options(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = bytes.find('\0');
  const std::filesystem::path file = ScratchFolder() / "run.ini";
  WriteFile(file, bytes.substr(0, zero));
  std::vector<std::string> args = {"--config", file.string()};
  // p stands on a zero byte and the argument starts after it. For ab\0-x\0y, zero is 2 and next is
  // 5, giving -x, then y, and p becomes npos. A zero byte at the very end adds one empty argument.
  for (std::size_t p = zero; p != std::string::npos && p < bytes.size();) {
    const std::size_t next = bytes.find('\0', p + 1);
    args.push_back(
        bytes.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1));
    p = next;
  }

  const std::optional<RunConfig> config = Parse(args);
  if (!config) return 0;
  // The options a run records read back to the same options.
  const std::string recorded = RunOptionsText(*config);
  const std::filesystem::path again = ScratchFolder() / "RunOptions.txt";
  WriteFile(again, recorded);
  const std::optional<RunConfig> repeated = Parse({"--config", again.string()});
  // The texts are compared, so a difference in an option that the text leaves out goes unnoticed.
  if (!repeated || RunOptionsText(*repeated) != recorded) std::abort();
  return 0;
}

}  // namespace velmora::fuzz
