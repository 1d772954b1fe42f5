/*
 * Builds printf-style messages and throws them as RunError, prints a caught stop, and writes
 * warnings. A stop prints nothing itself: its finished text travels in the exception until
 * ReportRunError writes it.
 */
#include "base/RunError.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace velmora {

namespace {

// Measures with a first vsnprintf, then writes into a string of that length. One pass uses up a
// va_list, so the measuring pass gets the copy. A negative length, vsnprintf's error, gives an
// empty text.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

void StopRun(const std::string& text) {
  throw RunError(text);
}

void StopRunF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  throw RunError(text);
}

void StopUsageF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  // One line, whatever the text it quotes.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  throw RunError(text + "; see --help\n", kUsageStatus);
}

int ReportRunError(const RunError& error, std::FILE* stream) noexcept {
  std::fputs(error.what(), stream);
  // Where standard output has failed (a full device), the message goes to standard error.
  if ((std::fflush(stream) != 0 || std::ferror(stream) != 0) && stream == stdout) {
    std::fputs(error.what(), stderr);
  }
  return error.status();
}

void StopAllocation() {
  StopRun("Error allocating memory!\n");
}

void Warning(std::FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  std::fputs(text.c_str(), stream);
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
    if (stream != stdout) return;  // a note that cannot be shown costs the run nothing
    // Taken before the calls below can change errno.
    const int error = errno;
    // The stream's error flag stays set until cleared; left set, it would make ReportRunError
    // repeat its message on standard error even after a successful write.
    std::clearerr(stdout);
    StopRunF("Error writing to standard output: %s!\n", std::strerror(error));
  }
}

}  // namespace velmora
