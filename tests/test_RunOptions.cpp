// The table of options: the parser, RunOptions.txt and the checkpoint read the same options.
#include "run/RunOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "run/Checkpoint.h"

namespace velmora {
namespace {

using testing::StopText;
using testing::TempDir;
using testing::WriteText;

/// A run's options with every option of the chain away from its default.
RunConfig EveryOptionChanged() {
  // Two values set here matter to later tests: Burnin 7 differs from the default 5000, and the
  // collapsed allocation clashes with the marginal one asked for at the end. The stream kind is
  // left alone, since the round-trip test sets it itself.
  RunConfig c;
  c.Burnin = 7;
  c.Thin = 3;
  c.MaxIter = 11;
  c.Verb = 5;
  c.VarSelIter = 4;
  c.VarSelOft = 2;
  c.PropTol_cns = 0.1 + 0.2;  // not a short decimal: written so that it reads back exactly
  c.PropTol_cat = 0.5;
  c.Jequal = 2;
  c.N = 9;
  c.J = 6;
  c.D = 8;
  c.Q = 3;
  c.G = 2;
  c.CnsIndx = 1;
  c.OrdIndx = 4;
  c.alpha = 1.25;
  c.beta1 = 2;
  c.beta2 = 3e-3;
  c.invSig_lam = 0.4;
  c.sig_MH = 0.07;
  c.allocation = Allocation::kCollapsed;
  c.adapt_proposals = true;
  c.split_merge = 2;
  // The quotes and spaces make the round trip depend on how the text file quotes a string.
  c.input_dir = "in \"quoted\" dir";
  // The largest 32-bit unsigned value, which a reader going through a signed 32-bit int could not
  // hold.
  c.seed = 4294967295u;
  return c;
}

/// ParseOptions on `args` (after the program's name).
RunConfig Parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "velmora");
  // The pointers refer to the strings inside args, so the program's name has to be inserted first:
  // a later insertion could move the strings and leave these dangling.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  RunConfig config;
  // An expectation does not end the function, so after a failed parse the caller still gets config
  // in whatever state it was left.
  EXPECT_FALSE(ParseOptions(static_cast<int>(argv.size()), argv.data(), config).has_value());
  return config;
}

TEST(RunOptionTable, NamesAreUniqueAndTheCheckpointHoldsEachPlaceOnce) {
  std::set<std::string> names;
  std::vector<int> slots;
  for (const OptionSpec& option : RunOptionTable()) {
    EXPECT_TRUE(names.insert(option.name).second) << option.name;
    // A negative slot marks an option without a place in the checkpoint.
    if (option.checkpoint_slot >= 0) slots.push_back(option.checkpoint_slot);
    // What a resume may change is never what RunOptions.txt compares.
    if (option.resume_may_change) {
      EXPECT_FALSE(ChainOptionValues({}).contains(option.name)) << option.name;
    }
  }
  std::sort(slots.begin(), slots.end());
  // Once sorted, the slots must run 0, 1, 2 and so on. A duplicate such as 0, 1, 1 fails at k = 2,
  // and a gap such as 0, 2 fails at k = 1.
  for (std::size_t k = 0; k < slots.size(); ++k) EXPECT_EQ(slots[k], static_cast<int>(k));
}

TEST(RunOptionTable, RunOptionsTextReadsBackToTheSameChain) {
  // The defaults record the text of a run before the sampler options existed.
  EXPECT_EQ(RunOptionsText(RunConfig{}),
            "# The options of this run: velmora --config with this file repeats it.\n"
            "Burnin = 5000\nThin = 50\nMaxIter = 25000\nVerb = 100\nVarSelIter = 1\n"
            "VarSelOft = 1\nPropTol_cns = 0.95\nPropTol_cat = 0.99\nJequal = 4\nN = 500\n"
            "J = 738\nD = 1079\nQ = 2\nG = 4\nCnsIndx = 26\nOrdIndx = 397\nalpha = 40\n"
            "beta1 = 7\nbeta2 = 7\ninvSig_lam = 0.2\nsig_MH = 0.02\ninput-dir = \"Input\"\n"
            "# seed: not given, the random stream was not seeded\n");
  for (const StreamKind stream : {StreamKind::kDesign, StreamKind::kParallel}) {
    RunConfig changed = EveryOptionChanged();
    changed.stream = stream;
    // Only the kDesign pass therefore carries a nonzero split_merge through the file.
    if (stream == StreamKind::kParallel) changed.split_merge = 0;
    const TempDir dir;
    WriteText(dir.path() / "options.ini", RunOptionsText(changed));
    const RunConfig read = Parsed({"--config", (dir.path() / "options.ini").string()});
    EXPECT_EQ(ChainOptionValues(read), ChainOptionValues(changed));
    EXPECT_EQ(read.input_dir, changed.input_dir);
    EXPECT_EQ(RunOptionsText(read), RunOptionsText(changed));
  }
}

TEST(RunOptionTable, AResumeTakesOnlyTheOptionsThatDoNotShapeTheChain) {
  const RunConfig saved = EveryOptionChanged();
  RunConfig given = Parsed({"--threads", "3", "--Verb", "1", "--input-dir", "moved",
                            "--checkpoint-every", "0", "--output-dir", "out"});
  const RunConfig resumed = ResumeConfig(saved, given);
  EXPECT_EQ(resumed.threads, 3);
  EXPECT_EQ(resumed.Verb, 1);
  EXPECT_EQ(resumed.input_dir, "moved");
  EXPECT_EQ(resumed.checkpoint_every, 0.0);
  EXPECT_EQ(resumed.output_dir, "out");
  // Burnin was not on the command line, so given holds the default 5000 and the result must be the
  // saved 7.
  EXPECT_EQ(resumed.Burnin, saved.Burnin);
  EXPECT_EQ(resumed.allocation, saved.allocation);
  // An explicit value that contradicts the saved chain must stop the resume with a message, not be
  // dropped silently.
  given = Parsed({"--allocation", "marginal"});
  EXPECT_NE(StopText([&] {
              ResumeConfig(saved, given);
            }).find("was started with --allocation collapsed; "),
            std::string::npos);
}

}  // namespace
}  // namespace velmora
