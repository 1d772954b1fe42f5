// The fuzz targets over their seed corpus and over every input a fuzzer once found a fault with
// (fuzz/regressions/): each must run without a crash, a sanitizer report or a broken property.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "TestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kFuzz = fs::path(VELMORA_SOURCE_DIR) / "fuzz";

/// Runs `target` on every file below fuzz/corpus/<name> and fuzz/regressions/<name>; returns the
/// number of files of the corpus.
int Replay(const std::string& name, int (*target)(const std::uint8_t*, std::size_t)) {
  int corpus = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = kFuzz / kind / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = testing::ReadText(entry.path());
      target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      if (std::string(kind) == "corpus") ++corpus;
    }
  }
  return corpus;
}

TEST(FuzzCases, NumberReader) {
  EXPECT_GT(Replay("numbers", fuzz::Numbers), 0);
}

TEST(FuzzCases, OptionsAndConfigurationFiles) {
  EXPECT_GT(Replay("options", fuzz::Options), 0);
}

TEST(FuzzCases, StartingStateChecks) {
  EXPECT_GT(Replay("startingstate", fuzz::StartingState), 0);
}

TEST(FuzzCases, CsvTableReaders) {
  EXPECT_GT(Replay("csvtable", fuzz::CsvTable), 0);
}

TEST(FuzzCases, ColumnTypesTable) {
  EXPECT_GT(Replay("columntypes", fuzz::ColumnTypes), 0);
}

TEST(FuzzCases, SummaryRecordReader) {
  EXPECT_GT(Replay("records", fuzz::Records), 0);
}

}  // namespace
}  // namespace velmora
