// The one way the program stops on a failure, and the one way it warns of a condition that is not
// a fault.
//
// Every failure throws a RunError through StopRun (or StopRunF); the top of each program catches
// it, prints its text and exits with status 1 (ReportRunError). Nothing prints an error and goes
// on. A warning is printed through Warning and the run goes on.
#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace velmora {

/// A failure that ends the run. `what()` is the exact text to print on standard output (with
/// its own line end, or none, as the message is worded); the process then exits with status 1.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& text) : std::runtime_error(text) {}
};

/// Stops the run with `text`, printed as it stands. Every failure of the program goes through
/// here (or `StopRunF`); `ReportRunError` at the top of each program prints it.
[[noreturn]] void StopRun(const std::string& text);

/// `StopRun` with a printf-style format, so that messages keep the C library's rendering of
/// numbers ("%lf", "%g", "%d").
[[noreturn]] void StopRunF(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints a stop's text on standard output (on standard error too when standard output fails),
/// flushes it, and returns the exit status 1.
int ReportRunError(const RunError& error) noexcept;

/// Runs a program's `body` (which returns its exit status) and turns every failure into one
/// report and the exit status 1: a stop as it stands, running out of memory as the allocation
/// failure, any other exception of the C++ library as "Error: " and its text.
template <typename Body>
int RunReportingFailures(Body&& body) noexcept {
  try {
    try {
      return body();
    } catch (const RunError& error) {
      return ReportRunError(error);
    } catch (const std::bad_alloc&) {
      return ReportRunError(RunError("Error allocating memory!\n"));
    } catch (const std::exception& error) {
      return ReportRunError(RunError(std::string("Error: ") + error.what() + "\n"));
    }
  } catch (...) {
    // Not even the report could be made (no memory for its text).
    std::fputs("Error: the program failed and could not say why!\n", stderr);
    return 1;
  }
}

/// Stops with the allocation failure message.
[[noreturn]] void StopAllocation();

/// Prints a warning (printf-style) on `stream` and pushes it out at once; the run goes on. The
/// sampler's diagnostics go to standard output, where they are part of the run's log; notes on
/// the set-up go to standard error. A failed write to standard output stops the run.
void Warning(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
