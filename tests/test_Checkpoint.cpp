// Interrupted runs and their continuation: the program is stopped by SIGINT, SIGTERM or SIGKILL
// at sweep boundaries of every phase (tests/velmora-signalling, the program with a hook that has
// it send itself the signals that VELMORA_TEST_SIGNAL_AT names there), the folder is spoilt as a
// kill in the middle of a write leaves it, and
// --resume must finish it byte for byte as the uninterrupted reference runs of tests/golden did.
// Then the refusals: damaged or missing checkpoints, changed options or inputs, output files cut
// short, a full disk while a checkpoint is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "run/Checkpoint.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteText;

const fs::path kGolden = fs::path(VELMORA_SOURCE_DIR) / "tests" / "golden";

/// Name and content of every file in a folder.
std::map<std::string, std::string> Listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = ReadText(entry.path());
  }
  return out;
}

/// The output folder of a reference run, without its standard output.
std::map<std::string, std::string> Expected(const std::string& reference) {
  std::map<std::string, std::string> files = Listing(kGolden / reference / "expected");
  files.erase("stdout.txt");
  return files;
}

/// The test hook: the next runs send themselves `signals` at `where` ("" for none).
void SignalAt(const std::string& where) {
  if (where.empty()) {
    unsetenv("VELMORA_TEST_SIGNAL_AT");
  } else {
    setenv("VELMORA_TEST_SIGNAL_AT", where.c_str(), 1);
  }
}

/// A run folder with the input files of a reference run and an empty output folder.
struct RunFolder {
  std::string reference;
  TempDir dir;
  explicit RunFolder(std::string ref) : reference(std::move(ref)) {
    unsetenv("GSL_RNG_TYPE");
    unsetenv("GSL_RNG_SEED");
    fs::copy(kGolden / reference / "Input", dir / "Input", fs::copy_options::recursive);
    fs::create_directory(dir / "Output");
  }
  fs::path Out(const std::string& name) const { return dir / "Output" / name; }
  std::vector<std::string> Options() const {
    std::istringstream words(ReadText(kGolden / reference / "options.txt"));
    std::vector<std::string> options;
    for (std::string word; words >> word;) options.push_back(word);
    return options;
  }
  /// The reference run's options and `more`, with `signal_at` for the hook.
  ProgramResult Start(const std::vector<std::string>& more, const std::string& signal_at = "",
                      const testing::ProgramSetup& setup = {}) const {
    const std::vector<std::string> args = testing::WithOptions(Options(), more);
    SignalAt(signal_at);
    ProgramResult result = RunProgram("tests/velmora-signalling", args, dir.path(), setup);
    SignalAt("");
    return result;
  }
  ProgramResult Resume(const std::vector<std::string>& more = {}, const std::string& signal_at = "",
                       const testing::ProgramSetup& setup = {}) const {
    std::vector<std::string> args = {"--resume", "--output-dir", "Output"};
    args.insert(args.end(), more.begin(), more.end());
    SignalAt(signal_at);
    ProgramResult result = RunProgram("tests/velmora-signalling", args, dir.path(), setup);
    SignalAt("");
    return result;
  }
};

/// Without the line an interrupted run ends with.
std::string WithoutInterruption(const std::string& out) {
  const std::size_t line = out.rfind("Interrupted ");
  return line == std::string::npos ? out : out.substr(0, line);
}

/// An interruption of a reference run.
struct Interruption {
  std::string reference;
  std::string signal_at;  // phase, sweeps done, signals
  std::string every;      // --checkpoint-every
  int status;             // -1: killed
  // The end of the interrupted run's standard output: every line printed before a kill is
  // there, since each is pushed out at once.
  std::string last_line;
};
const std::vector<Interruption> kInterruptions = {
    {".", "burn-in 0 TERM", "1e-9", 143,
     "Interrupted in the burn-in phase at sweep 0 of 10; resume with --resume\n"},
    {".", "burn-in 6 KILL", "1e-9", -1, "Burn 4 \n"},
    {".", "selection 0 INT", "1e-9", 130,
     "Interrupted in the selection phase at sweep 0 of 6; resume with --resume\n"},
    // The timer never runs out: the run continues from the start of the selection phase.
    {".", "selection 2 KILL", "60", -1, " CnsIndx_new \t 2 \n"},
    // Checkpoints turned off: the one of the interruption alone.
    {".", "sampling 0 TERM", "0", 143,
     "Interrupted in the sampling phase at sweep 0 of 12; resume with --resume\n"},
    {".", "sampling 4 KILL", "1e-9", -1, "Sample 0 \n"},
    {".", "sampling 10 TERM", "0", 143,
     "Interrupted in the sampling phase at sweep 10 of 12; resume with --resume\n"},
    // A second signal ends the run at once, before its checkpoint: it continues from sweep 6.
    {".", "sampling 7 TERM TERM", "1e-9", -1, ""},
    {".", "done 0 KILL", "1e-9", -1, "Sample 8 \n"},
    {".", "done 0 TERM", "1e-9", 143,
     "Interrupted at the end of the run, after the sampling phase; resume with --resume\n"},
    // Tuned proposals: in the middle of the tuning batch of sweeps 20 to 39, and killed with
    // the timer running, back to the start of the burn-in.
    {"marginal", "burn-in 30 TERM", "0", 143,
     "Interrupted in the burn-in phase at sweep 30 of 60; resume with --resume\n"},
    {"marginal", "burn-in 45 KILL", "60", -1, "Burn 44 \n"},
    {"collapsed", "selection 1 KILL", "60", -1, ""},
    {"collapsed", "sampling 5 INT", "0", 130,
     "Interrupted in the sampling phase at sweep 5 of 12; resume with --resume\n"},
    // The parallel stream: its sweep counter carries over.
    {"parallel", "burn-in 4 KILL", "1e-9", -1, "Burn 0 \n"},
    {"parallel", "sampling 6 TERM", "0", 143,
     "Interrupted in the sampling phase at sweep 6 of 12; resume with --resume\n"},
    // Missing entries: the categories implied so far carry over to imputed.txt.
    {"missing", "sampling 5 KILL", "1e-9", -1, "Sample 4 \n"},
    {"missing", "sampling 8 TERM", "0", 143,
     "Interrupted in the sampling phase at sweep 8 of 12; resume with --resume\n"},
    // The groups' own precisions: they carry over, after the selection removed a column.
    {"group", "burn-in 6 KILL", "1e-9", -1, "Burn 4 \n"},
    {"group", "sampling 7 TERM", "0", 143,
     "Interrupted in the sampling phase at sweep 7 of 12; resume with --resume\n"},
};

void PrintTo(const Interruption& c, std::ostream* out) {
  *out << c.reference << ": " << c.signal_at << ", --checkpoint-every " << c.every;
}

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedRun, ResumesToTheFolderOfAnUninterruptedOne) {
  const Interruption& c = GetParam();
  const RunFolder run(c.reference);
  const ProgramResult first = run.Start({"--checkpoint-every", c.every}, c.signal_at);
  ASSERT_EQ(first.status, c.status) << first.out;
  ASSERT_TRUE(fs::exists(run.Out(kCheckpointFile)));
  if (c.status == -1) {
    // A kill in the middle of writes: parts of blocks, a file written after the checkpoint,
    // the files written beside their names.
    for (const char* name :
         {"thetaNew.txt", "Jfile.txt", "Zlast.txt", kZTemp, kZOld, kCheckpointTemp}) {
      WriteText(run.Out(name), ReadText(run.Out(name)) + "0.1234\t");
    }
  }
  EXPECT_TRUE(first.out.ends_with(c.last_line)) << first.out;

  const ProgramResult resumed = run.Resume();
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(Listing(run.dir / "Output") == Expected(c.reference));
  if (c.status != -1) {
    // The log of the two parts is the log of one run.
    EXPECT_EQ(WithoutInterruption(first.out) + resumed.out,
              ReadText(kGolden / c.reference / "expected" / "stdout.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptedRun, ::testing::ValuesIn(kInterruptions),
                         [](const auto& test) {
                           const Interruption& c = test.param;
                           std::string name =
                               (c.reference == "." ? std::string("default") : c.reference) + "_" +
                               c.signal_at + "_every_" + c.every;
                           for (char& ch : name) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
                           }
                           return name;
                         });

TEST(Checkpoint, AFolderThatCannotBeContinuedIsRefusedAndLeftAsItIs) {
  const RunFolder run(".");
  ASSERT_EQ(run.Start({"--checkpoint-every", "1e-9"}, "sampling 4 TERM").status, 143);
  const std::string checkpoint = ReadText(run.Out(kCheckpointFile));
  const std::map<std::string, std::string> interrupted = Listing(run.dir / "Output");
  const std::map<std::string, std::string> inputs = Listing(run.dir / "Input");

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string cp = Str(run.Out(kCheckpointFile));
  const std::size_t version_at = std::string("velmora checkpoint\n").size();
  const std::vector<Case> cases = {
      {"cut short",
       [&] { WriteText(run.Out(kCheckpointFile), checkpoint.substr(0, 1000)); },
       {},
       "Error: the checkpoint Output/checkpoint.bin is damaged (cut short); nothing was "
       "changed.\n"},
      {"one byte flipped",
       [&] {
         std::string bytes = checkpoint;
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
         WriteText(run.Out(kCheckpointFile), bytes);
       },
       {},
       "Error: the checkpoint Output/checkpoint.bin is damaged (its checksum does not match); "
       "nothing was changed.\n"},
      {"a whole checkpoint of a state of other shapes",
       [&] {
         const std::vector<std::uint8_t> bytes(checkpoint.begin(), checkpoint.end());
         Checkpoint other = CheckpointFromBytes(bytes, cp);
         other.state.layout.N += 1;
         const std::vector<std::uint8_t> written = CheckpointBytes(other);
         WriteText(run.Out(kCheckpointFile), std::string(written.begin(), written.end()));
       },
       {},
       "Error: the checkpoint Output/checkpoint.bin is damaged (its content is not a run "
       "state); nothing was changed.\n"},
      {"another version",
       [&] {
         std::string bytes = checkpoint;
         bytes[version_at] = 2;
         WriteText(run.Out(kCheckpointFile), bytes);
       },
       {},
       "Error: the checkpoint Output/checkpoint.bin has format version 2; this program reads "
       "version 1. Continue the run with the program that started it, or start over with "
       "--overwrite; nothing was changed.\n"},
      {"not a checkpoint",
       [&] { WriteText(run.Out(kCheckpointFile), "N = 40\n"); },
       {},
       "Error: Output/checkpoint.bin is not a checkpoint of this program; nothing was "
       "changed.\n"},
      {"missing",
       [&] { fs::remove(run.Out(kCheckpointFile)); },
       {},
       "Error: the output folder Output holds no checkpoint (checkpoint.bin) to resume from; "
       "start the run again (with --overwrite when the folder holds its files).\n"},
      {"an option of the chain",
       [] {},
       {"--Burnin", "11", "--threads", "2"},
       "Error: the run in the output folder Output was started with --Burnin 10; a continued "
       "run keeps the options that shape its chain, so --Burnin 11 cannot be given (only "
       "--Verb, --threads, --input-dir, --checkpoint-every and --rewrite-z may change).\n"},
      {"the groups' own precisions",
       [] {},
       {"--precisions", "group"},
       "Error: the run in the output folder Output was started with --precisions shared; a "
       "continued run keeps the options that shape its chain, so --precisions group cannot be "
       "given (only --Verb, --threads, --input-dir, --checkpoint-every and --rewrite-z may "
       "change).\n"},
      {"a seed",
       [] {},
       {"--seed", "4"},
       "Error: the run in the output folder Output was started without --seed; a continued run "
       "keeps the options that shape its chain, so --seed 4 cannot be given (only --Verb, "
       "--threads, --input-dir, --checkpoint-every and --rewrite-z may change).\n"},
      {"with --overwrite",
       [] {},
       {"--overwrite"},
       "Error: --resume continues the run of the output folder as it stands; it cannot go with "
       "--overwrite; see --help\n"},
      {"an input file changed",
       [&] { WriteText(run.dir / "Input/Z.txt", ReadText(run.dir / "Input/Z.txt") + " "); },
       {},
       "Error: the input file Input/Z.txt is not the one the run in Output started from (its "
       "checksum differs); resume with the run's own input files, or start over with "
       "--overwrite.\n"},
      // A checkpoint copied in from another run's folder on the same inputs: the folder's
      // RunOptions.txt is that of the other run.
      {"the checkpoint of a run without a seed",
       [&] {
         const std::string text = ReadText(run.Out("RunOptions.txt"));
         const std::size_t seed = text.find("# seed:");
         WriteText(run.Out("RunOptions.txt"), text.substr(0, seed) + "seed = 8\n");
       },
       {},
       "Error: the checkpoint Output/checkpoint.bin is not that of the run recorded in "
       "Output/RunOptions.txt: its seed is not given, the folder's is 8. Resume a run only from "
       "its own checkpoint, or start over with --overwrite; nothing was changed.\n"},
      {"the checkpoint of a run with the default allocation",
       [&] {
         const std::string text = ReadText(run.Out("RunOptions.txt"));
         const std::size_t input = text.find("input-dir = ");
         WriteText(run.Out("RunOptions.txt"),
                   text.substr(0, input) + "allocation = collapsed\n" + text.substr(input));
       },
       {},
       "Error: the checkpoint Output/checkpoint.bin is not that of the run recorded in "
       "Output/RunOptions.txt: its allocation is conditional, the folder's is collapsed. Resume a "
       "run only from its own checkpoint, or start over with --overwrite; nothing was "
       "changed.\n"},
      {"an output file cut short",
       [&] { WriteText(run.Out("piNew.txt"), ""); },
       {},
       "Error: the output file Output/piNew.txt was cut short since the checkpoint was written "
       "(it held 90 bytes); the run cannot continue from it. Start over with --overwrite; "
       "nothing was changed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::map<std::string, std::string> spoilt = Listing(run.dir / "Output");
    const ProgramResult r = run.Resume(c.args);
    EXPECT_EQ(r.status, c.args == std::vector<std::string>{"--overwrite"} ? 2 : 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(Listing(run.dir / "Output") == spoilt) << "the folder was changed";
    // Back to the interrupted run.
    for (const auto& [name, text] : interrupted) WriteText(run.Out(name), text);
    for (const auto& [name, text] : inputs) WriteText(run.dir / "Input" / name, text);
  }

  // A run without --resume is refused too; --overwrite starts over.
  const ProgramResult fresh = run.Start({});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "Error: the output folder Output holds an unfinished run; continue it with --resume "
            "or start over with --overwrite.\n");
  EXPECT_TRUE(Listing(run.dir / "Output") == interrupted);

  // The options that do not shape the chain may change; a finished run has nothing to resume.
  const ProgramResult resumed = run.Resume({"--threads", "2", "--checkpoint-every", "0"});
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(Listing(run.dir / "Output") == Expected("."));
  const ProgramResult again = run.Resume();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: the run in the output folder Output has finished (it holds Z_mean.txt and no "
            "checkpoint); there is nothing to resume.\n");
}

TEST(Checkpoint, TheFormatStaysThatOfCheckpointsWrittenBefore) {
  // tests/checkpoints holds checkpoints written by the program as it was when they were made, of
  // the reference runs interrupted by SIGTERM with --checkpoint-every 0: each still loads and is
  // written again byte for byte, and the same interruption writes the same file now.
  struct Case {
    std::string file, reference, signal_at;
  };
  const std::vector<Case> cases = {
      {"plain.bin", ".", "sampling 4 TERM"},
      {"missing.bin", "missing", "sampling 5 TERM"},
      {"parallel.bin", "parallel", "selection 2 TERM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string old =
        ReadText(fs::path(VELMORA_SOURCE_DIR) / "tests" / "checkpoints" / c.file);
    const std::vector<std::uint8_t> bytes(old.begin(), old.end());
    const Checkpoint loaded = CheckpointFromBytes(bytes, c.file);
    EXPECT_TRUE(CheckpointBytes(loaded) == bytes);

    const RunFolder run(c.reference);
    ASSERT_EQ(run.Start({"--checkpoint-every", "0"}, c.signal_at).status, 143);
    EXPECT_TRUE(ReadText(run.Out(kCheckpointFile)) == old);
  }
}

TEST(Checkpoint, ZNewEndsTheSameHoweverOftenItIsRewritten) {
  // The finished folder is the reference one under every --rewrite-z.
  for (const std::string when : {"every", "checkpoint", "end"}) {
    SCOPED_TRACE(when);
    const RunFolder run(".");
    const ProgramResult r = run.Start({"--rewrite-z", when, "--checkpoint-every", "1e-9"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Listing(run.dir / "Output") == Expected("."));
  }

  // Under end, a run killed in the sampling phase has not written Z yet; continued under end, it
  // still finishes with the reference files.
  const RunFolder killed(".");
  ASSERT_EQ(
      killed.Start({"--rewrite-z", "end", "--checkpoint-every", "1e-9"}, "sampling 4 KILL").status,
      -1);
  EXPECT_EQ(ReadText(killed.Out("ZNew.txt")), "");
  const ProgramResult resumed = killed.Resume({"--rewrite-z", "end"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(Listing(killed.dir / "Output") == Expected("."));

  // Under checkpoint, the checkpoint of an interruption brings Z up to date: the file is that
  // of a run that rewrote it after every sweep.
  const RunFolder every(".");
  const RunFolder at_checkpoints(".");
  ASSERT_EQ(every.Start({"--checkpoint-every", "0"}, "sampling 5 TERM").status, 143);
  ASSERT_EQ(at_checkpoints
                .Start({"--rewrite-z", "checkpoint", "--checkpoint-every", "0"}, "sampling 5 TERM")
                .status,
            143);
  EXPECT_NE(ReadText(every.Out("ZNew.txt")), "");
  EXPECT_EQ(ReadText(at_checkpoints.Out("ZNew.txt")), ReadText(every.Out("ZNew.txt")));
  ASSERT_EQ(at_checkpoints.Resume().status, 0);
  EXPECT_TRUE(Listing(at_checkpoints.dir / "Output") == Expected("."));
}

TEST(Checkpoint, AFullDiskWhileACheckpointIsWrittenKeepsTheOneBefore) {
  const RunFolder run(".");
  ASSERT_EQ(run.Start({"--checkpoint-every", "1e-9"}, "sampling 3 TERM").status, 143);
  const std::string before = ReadText(run.Out(kCheckpointFile));
  // A file size limit below the checkpoint's size and above every output file's: every later
  // checkpoint fails after a part of it is written, as on a full disk.
  testing::ProgramSetup setup;
  setup.file_size_limit = static_cast<long long>(before.size()) - 1;
  for (const auto& [name, text] : Expected(".")) {
    ASSERT_LT(text.size(), before.size() - 1) << name;
  }
  const ProgramResult full = run.Resume({}, "sampling 9 TERM", setup);
  EXPECT_EQ(full.status, 143) << full.out;
  EXPECT_NE(full.err.find("Warning: the checkpoint of the sampling phase at sweep 9 of 12 could "
                          "not be written (Output/checkpoint.bin.tmp: File too large)"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(ReadText(run.Out(kCheckpointFile)), before);
  EXPECT_FALSE(fs::exists(run.Out(kCheckpointTemp)));

  const ProgramResult resumed = run.Resume();
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(Listing(run.dir / "Output") == Expected("."));
}

TEST(Checkpoint, SplitMergeMovesResumeWithTheirTally) {
  // The tally of the pair moves carries over: the folder and the last lines are those of one run.
  const std::vector<std::string> moves = {"--split-merge", "2", "--checkpoint-every", "1e-9"};
  const RunFolder reference(".");
  const ProgramResult whole = reference.Start(moves);
  ASSERT_EQ(whole.status, 0) << whole.out;
  const RunFolder run(".");
  const ProgramResult first = run.Start(moves, "sampling 7 TERM");
  ASSERT_EQ(first.status, 143) << first.out;
  const ProgramResult resumed = run.Resume();
  ASSERT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_TRUE(Listing(run.dir / "Output") == Listing(reference.dir / "Output"));
  EXPECT_EQ(WithoutInterruption(first.out) + resumed.out, whole.out);
}

TEST(Checkpoint, AFinishedRunLeavesNoCheckpoint) {
  // Checkpoints at every boundary along the way, none at the end: the reference folder.
  const RunFolder run(".");
  const ProgramResult r = run.Start({"--checkpoint-every", "1e-9"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Listing(run.dir / "Output") == Expected("."));

  // The program that users run has no hook: the variable changes nothing.
  const RunFolder plain(".");
  SignalAt("burn-in 1 KILL");
  const ProgramResult p = RunProgram("src/velmora", plain.Options(), plain.dir.path());
  SignalAt("");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_TRUE(Listing(plain.dir / "Output") == Expected("."));
}

TEST(Checkpoint, KillsAtAnyMomentResumeToTheFolderOfAnUninterruptedOne) {
  // A longer sampling phase, killed again and again at moments the program does not choose (in
  // the middle of writes too), each time resumed, with checkpoints every 20 ms: the
  // result does not depend on where the kills fell, and ZNew.txt is never torn.
  const std::vector<std::string> longer = {"--MaxIter", "150", "--checkpoint-every", "0.02"};
  const RunFolder reference(".");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(reference.Start(longer).status, 0);
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::map<std::string, std::string> expected = Listing(reference.dir / "Output");

  // Kills at shares of the time the whole run took, so that each run gets further than the one
  // before on any machine.
  const RunFolder run(".");
  const std::vector<double> shares = {0.12, 0.2, 0.16, 0.28, 0.24};
  int kills = 0, resumes = 0;
  ProgramResult r;
  for (int round = 0; round < 60; ++round) {
    testing::ProgramSetup setup;
    // Growing a little round by round, so that a machine that turns slower still gets through.
    setup.kill_after_seconds =
        whole * shares[static_cast<std::size_t>(round) % shares.size()] * (1.0 + 0.1 * round);
    if (fs::exists(run.Out(kCheckpointFile))) {
      r = run.Resume({}, "", setup);
      ++resumes;
    } else {
      // Killed before its first checkpoint: nothing to continue, start over.
      std::vector<std::string> args = longer;
      args.emplace_back("--overwrite");
      r = run.Start(args, "", setup);
    }
    if (r.status != -1) break;
    ++kills;
    // Whenever the kill came, ZNew.txt holds the whole Z of one sweep: N rows of one width.
    const std::string z = ReadText(run.Out("ZNew.txt"));
    if (!z.empty()) {
      std::istringstream rows(z);
      int count = 0;
      std::size_t width = 0;
      for (std::string row; std::getline(rows, row); ++count) {
        const auto tabs = static_cast<std::size_t>(std::count(row.begin(), row.end(), '\t'));
        if (count == 0) width = tabs;
        EXPECT_TRUE(tabs == width && row.ends_with('\t')) << "row " << count << " of ZNew.txt";
      }
      EXPECT_EQ(count, 40);
      EXPECT_TRUE(z.ends_with("\t\n"));
    }
  }
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GT(kills, 0);
  EXPECT_GT(resumes, 0);
  EXPECT_TRUE(Listing(run.dir / "Output") == expected);
}

}  // namespace
}  // namespace velmora
