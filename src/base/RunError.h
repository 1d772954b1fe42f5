// The one way the program stops on a failure, and the one way it warns of a condition that is not
// a fault.
//
// Every failure throws a RunError through StopRun (or StopRunF); the top of each program catches
// it, prints its text and exits with status 1 (ReportRunError). A fault of the command line goes
// through StopUsageF instead: one line that ends "see --help", and the exit status 2. Nothing
// prints an error and goes on. A warning is printed through Warning and the run goes on.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace velmora {

/// A failure that ends the run. `what()` is the exact text to print (with its own line end, or
/// none, as the message is worded); the process then exits with `status()`: 1, or 2 for a fault
/// of the command line.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& text, int status = 1)
      : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

/// The exit status of a fault of the command line (an unknown or repeated option, a missing or
/// bad value).
inline constexpr int kUsageStatus = 2;

/// Stops the run with `text`, printed as it stands. Every failure of the program goes through
/// here (or `StopRunF`); `ReportRunError` at the top of each program prints it.
[[noreturn]] void StopRun(const std::string& text);

/// `StopRun` with a printf-style format, so that messages keep the C library's rendering of
/// numbers ("%lf", "%g", "%d").
[[noreturn]] void StopRunF(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Stops the run on a fault of the command line: the printf-style message (one line, without
/// its end) followed by "; see --help", and the exit status 2.
[[noreturn]] void StopUsageF(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints a stop's text on `stream` (on standard error too when that is standard output and it
/// fails), flushes it, and returns the stop's exit status.
int ReportRunError(const RunError& error, std::FILE* stream = stdout) noexcept;

/// Runs a program's `body` (which returns its exit status) and turns every failure into one
/// report on `stream` and its exit status (1 unless the stop says otherwise): a stop as it
/// stands, running out of memory as the allocation failure, any other exception of the C++
/// library as "Error: " and its text.
template <typename Body>
int RunReportingFailures(Body&& body, std::FILE* stream = stdout) noexcept {
  try {
    try {
      return body();
    } catch (const RunError& error) {
      return ReportRunError(error, stream);
    } catch (const std::bad_alloc&) {
      return ReportRunError(RunError("Error allocating memory!\n"), stream);
    } catch (const std::exception& error) {
      return ReportRunError(RunError(std::string("Error: ") + error.what() + "\n"), stream);
    }
  } catch (...) {
    // Not even the report could be made (no memory for its text).
    std::fputs("Error: the program failed and could not say why!\n", stderr);
    return 1;
  }
}

/// Stops with the allocation failure message.
[[noreturn]] void StopAllocation();

/// Prints a warning (printf-style) on `stream` and pushes it out at once; the run goes on.
/// velmora prints every warning and note on standard error. A failed write to standard output
/// stops the run.
void Warning(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
