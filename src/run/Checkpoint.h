// Checkpoints of a run, and its interruption.
//
// A checkpoint ("checkpoint.bin" in the output folder) holds everything the rest of a run depends
// on: the options, a checksum of every input file, the byte length of every output file, and the
// whole run state (the layout, the sampler state, the thresholds, the tuning arrays, the random
// stream or the parallel stream's key and sweep counter, and where the run is with what its phases
// carry: the tuning batches, the selection's counts, the running mean of Z, the categories implied
// for the missing entries). It is written between two sweeps, so a run continued from it
// (--resume) cuts every output file back to its recorded length and draws exactly what the
// interrupted run would have drawn next: the finished folder is the one an uninterrupted run
// writes. It is replaced atomically (written beside, synced, renamed over, the folder synced), so
// that a kill at any moment leaves the last whole checkpoint.
//
// The file: the line "velmora checkpoint\n", the format version (u32), the length of the body
// (u64), the body, and the CRC-32 of version, length and body (u32); numbers little-endian. It is
// written and read as a stream through a small buffer, the checksum taken on the way, so that a
// checkpoint never holds a second copy of the state in memory.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "run/RunOptions.h"
#include "run/RunState.h"

namespace velmora {

inline constexpr const char* kCheckpointFile = "checkpoint.bin";
/// The files written beside their final name and renamed over it.
inline constexpr const char* kCheckpointTemp = "checkpoint.bin.tmp";
inline constexpr const char* kZTemp = "ZNew.txt.tmp";
inline constexpr const char* kZOld = "ZNew.txt.old";
inline constexpr std::uint32_t kCheckpointVersion = 1;

/// An input file of the run as it was read: its name in the input folder, its length and its
/// CRC-32.
struct InputChecksum {
  std::string name;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  bool operator==(const InputChecksum&) const = default;
};

/// An output file of the run and its length in bytes at the moment of the checkpoint.
struct OutputLength {
  std::string name;
  std::uint64_t length = 0;
  bool operator==(const OutputLength&) const = default;
};

struct Checkpoint {
  RunConfig config;  ///< the options of the run (its output folder, --resume and --overwrite aside)
  std::vector<InputChecksum> inputs;
  std::vector<OutputLength> outputs;
  RunState state;
};

/// The input files a run with these options reads, with their lengths and checksums; stops the
/// run naming a file that cannot be read.
std::vector<InputChecksum> InputChecksums(const RunConfig& config);

/// The checkpoint as the bytes of its file, and back. FromBytes stops the run, naming `file`, on
/// bytes that are not a whole checkpoint of this format version.
std::vector<std::uint8_t> CheckpointBytes(const Checkpoint& checkpoint);
Checkpoint CheckpointFromBytes(std::span<const std::uint8_t> bytes, const std::string& file);

/// Writes the checkpoint of `state` into the output folder of `config`: the output files are
/// synced and their lengths taken, then the checkpoint is written beside, synced and renamed over
/// the last one, and the folder synced. False, with the reason in `error`, when that fails; the
/// last checkpoint is then left as it was.
bool WriteCheckpoint(const RunConfig& config, const std::vector<InputChecksum>& inputs,
                     const RunState& state, std::string& error);

/// Reads the checkpoint of `folder`; stops the run with what is wrong when there is none or it is
/// damaged, touching nothing.
Checkpoint ReadCheckpoint(const std::filesystem::path& folder);

/// The options of a continued run: those of the checkpoint, with the output folder and the
/// options that do not change the chain (MayChangeOnResume) taken from `given`. Stops the run,
/// naming the option, when `given` gives another value to one that changes the chain.
RunConfig ResumeConfig(const RunConfig& saved, const RunConfig& given);

/// Stops the run when an input file differs from the one the run started from.
void CheckResumeInputs(const RunConfig& config, const std::vector<InputChecksum>& inputs);

/// Stops the run, naming the first option that differs and both values, when the options of
/// the checkpoint (`saved`) that shape the chain are not those that the folder's RunOptions.txt
/// records: a checkpoint copied in from another run's folder. Touches nothing.
void CheckResumeOptions(const std::filesystem::path& folder, const RunConfig& saved,
                        const std::vector<OutputLength>& outputs);

/// Brings the output folder back to the moment of the checkpoint: first checks that every
/// recorded file still holds at least its recorded length (stopping the run, touching nothing,
/// when one does not), then cuts each back to it and removes the run's files that were written
/// after it. "ZNew.txt" is left as it is: the sampling phase rewrites it by its end at the latest,
/// and a checkpoint after that phase is written once it holds the Z of the last sweep.
void RestoreOutputs(const std::filesystem::path& folder, const std::vector<OutputLength>& outputs);

/// Removes the checkpoint at the end of a run (a finished folder holds none); stops the run when
/// that fails.
void RemoveCheckpoint(const std::filesystem::path& folder);

/// "the sampling phase at sweep 1234 of 25000": where a run with this state is.
std::string WhereTheRunIs(const RunConfig& config, const PhaseState& phases);

/// A run stopped by SIGINT or SIGTERM after its checkpoint was written: `status` is 130 or 143.
struct RunInterrupted {
  int status = 0;
  std::string message;  ///< the line for standard output
};

/// The handlers of SIGINT and SIGTERM: the first signal asks the run to stop at the next sweep
/// boundary; a second one ends the process at once.
void InstallStopHandlers();
/// The first stop signal received since the handlers were installed, 0 for none.
int StopSignal();

/// The run's sweep boundaries: after each sweep (and at each phase boundary), stops the run on a
/// signal, with a checkpoint and the line "Interrupted in … ; resume with --resume", and writes a
/// checkpoint every --checkpoint-every seconds and at each phase boundary.
class SweepBoundary {
 public:
  SweepBoundary(const RunConfig& config, std::vector<InputChecksum> inputs);

  /// Between two sweeps of a phase; `state.phases.sweep` is the number of sweeps done.
  /// `before_write`, when given, runs just before a checkpoint is written here.
  void AfterSweep(const RunState& state, const std::function<void()>& before_write = {}) {
    Reached(state, false, before_write);
  }
  /// At the start of a phase, with the files of the phases before it written.
  void AtPhaseStart(const RunState& state) { Reached(state, true, {}); }

 private:
  void Reached(const RunState& state, bool phase_start, const std::function<void()>& before_write);
  void Write(const RunState& state, const std::function<void()>& before_write);

  const RunConfig& config_;
  std::vector<InputChecksum> inputs_;
  std::chrono::steady_clock::time_point last_;
};

/// Called at every sweep boundary, before the stop signal is looked at, with the phase's name
/// ("burn-in", "selection", "sampling", "done") and its sweeps done so far.
using BoundaryHook = void (*)(const char* phase, int sweep);
/// Installs `hook` (null for none, as in the program): a seam for the test program that sends
/// itself signals at chosen boundaries (tests/test_support/SignallingMain.cpp).
void SetBoundaryHook(BoundaryHook hook);

}  // namespace velmora
