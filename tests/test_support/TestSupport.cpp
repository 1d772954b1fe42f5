/*
 * Supports the tests in four ways: it runs built programs as child processes, builds small layouts
 * and matrices, counts random values taken, and computes goodness-of-fit p-values. A run goes from
 * StartProgram, which forks with stdout and stderr sent to files, to Wait, which reaps the child
 * and reads those files back. The capture folder belongs to the Started object, so the output must
 * be read while that object lives. The p-value functions share no state with the rest, but the
 * reference stream reseeds the C library's global generator.
 */
#include "TestSupport.h"

#include <gsl/gsl_cdf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files/FileOps.h"

namespace velmora::testing {

// Columns run continuous, ordinal, nominal. A nominal column of K categories takes K − 1 of the D
// dimensions, every other column takes one. With cont 1, kord {4} and knom {3, 2}: OrdIndx 2, J 4,
// nom_J {2, 3}, nom_D {2, 4} and D = 2 + 2 + 1 = 5.
Layout OneRowLayout(int Q, int G, int cont, const std::vector<int>& kord,
                    const std::vector<int>& knom) {
  Layout l;
  l.Q = Q;
  l.G = G;
  l.N = 1;
  l.CnsIndx = cont;
  l.nOrd = static_cast<int>(kord.size());
  l.OrdIndx = cont + l.nOrd;
  l.nNom = static_cast<int>(knom.size());
  l.J = l.OrdIndx + l.nNom;
  int D = l.OrdIndx;
  for (int k : kord) {
    l.Kord.push_back(k);
    l.maxKord = std::max(l.maxKord, k);
  }
  for (int n = 0; n < l.nNom; ++n) {
    l.Knom.push_back(knom[static_cast<std::size_t>(n)]);
    l.nom_J.push_back(l.OrdIndx + n);
    l.nom_D.push_back(D);
    D += knom[static_cast<std::size_t>(n)] - 1;
  }
  if (l.nNom == 0) {  // the layout's placeholder entries
    l.Knom.push_back(0);
    l.nom_J.push_back(0);
    l.nom_D.push_back(0);
  }
  if (l.nOrd == 0) l.Kord.push_back(0);
  l.D = D;
  return l;
}

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer, and pattern holds the real
  // folder name only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

namespace {

/// A started program and the files that capture its output.
struct Started {
  pid_t pid = -1;
  // Held by pointer because TempDir cannot be copied or moved, while Started must move into
  // RunTogether's vector.
  std::unique_ptr<TempDir> capture;
  bool captured_out = true;
};

Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& cwd, const ProgramSetup& setup) {
  const fs::path binary = fs::path(VELMORA_BINARY_DIR) / program;
  Started started;
  started.capture = std::make_unique<TempDir>();
  started.captured_out = setup.stdout_path.empty();
  const fs::path out_file =
      started.captured_out ? *started.capture / "stdout" : fs::path(setup.stdout_path);
  const fs::path err_file = *started.capture / "stderr";

  // Text still buffered here would be copied into the child by fork and written a second time when
  // the child reopens its streams.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Comes before the streams are reopened, so a relative stdout_path is resolved against cwd.
    // The child leaves through _exit, which skips the exit handlers and buffers inherited from the
    // test process; a failed setup shows up as status 127.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) {
      _exit(127);
    }
    if (setup.file_size_limit >= 0) {
      signal(SIGXFSZ, SIG_IGN);  // stays ignored across exec: writes fail with EFBIG instead
      const rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                         static_cast<rlim_t>(setup.file_size_limit)};
      // The limit survives exec and holds for every file the program writes, the captured stdout
      // and stderr included.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    std::vector<char*> argv;
    std::string path = binary.string();
    argv.push_back(path.data());
    // execv wants writable char pointers. The copies are complete before their addresses are
    // taken, and must not be resized after that.
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails, since on success it does not return.
    _exit(127);
  }
  started.pid = pid;
  return started;
}

// Blocks until the child ends, so the capture files are complete when read. It reaps the child and
// may therefore run only once per Started. Death by a signal gives status -1.
ProgramResult Wait(Started& started) {
  int wstatus = 0;
  waitpid(started.pid, &wstatus, 0);
  ProgramResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (started.captured_out) result.out = ReadText(*started.capture / "stdout");
  result.err = ReadText(*started.capture / "stderr");
  return result;
}

}  // namespace

// For example, {--seed, 1, --out=x} with {--seed=2, --thin, 5} gives {--seed=2, --out=x, --thin,
// 5}: both spellings of an option compare by the name before the equals sign.
std::vector<std::string> WithOptions(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  using Item = std::vector<std::string>;  // an option and its value, if any
  const auto items = [](const std::vector<std::string>& args) {
    std::vector<Item> split;
    for (std::size_t k = 0; k < args.size(); ++k) {
      split.push_back({args[k]});
      const bool takes_value = args[k].starts_with("--") && args[k].find('=') == std::string::npos;
      // Only a word starting with two dashes ends an option, so a negative number such as -1 is
      // still taken as a value.
      if (takes_value && k + 1 < args.size() && !args[k + 1].starts_with("--")) {
        split.back().push_back(args[++k]);
      }
    }
    return split;
  };
  const auto name = [](const Item& item) { return item[0].substr(0, item[0].find('=')); };
  std::vector<Item> joined = items(a);
  const std::size_t given = joined.size();
  for (const Item& item : items(b)) {
    // Recomputed on each pass because push_back can invalidate iterators. The search covers only
    // the items of a, so an option that b itself repeats is appended each time.
    const auto end = joined.begin() + static_cast<std::ptrdiff_t>(given);
    const auto same = std::find_if(joined.begin(), end,
                                   [&](const Item& other) { return name(other) == name(item); });
    if (same != end) {
      *same = item;
    } else {
      joined.push_back(item);
    }
  }
  std::vector<std::string> args;
  for (const Item& item : joined) args.insert(args.end(), item.begin(), item.end());
  return args;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& cwd) {
  return RunProgram(program, args, cwd, ProgramSetup{});
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& cwd, const ProgramSetup& setup) {
  Started started = StartProgram(program, args, cwd, setup);
  if (setup.kill_after_seconds >= 0.0) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(setup.kill_after_seconds);
    int wstatus = 0;
    bool reaped = false;
    // Polls without blocking. Leaving by the break keeps reaped false, so Wait below collects the
    // killed child. A child that ends just before the kill stays a zombie until then, and its own
    // exit status is still reported.
    while (!(reaped = waitpid(started.pid, &wstatus, WNOHANG) == started.pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(started.pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Calling Wait here would be wrong: a second waitpid fails and leaves its status word at 0,
    // which would read as a successful exit.
    if (reaped) {
      // Ended before the deadline: reaped already.
      ProgramResult result;
      result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      if (started.captured_out) result.out = ReadText(*started.capture / "stdout");
      result.err = ReadText(*started.capture / "stderr");
      return result;
    }
  }
  return Wait(started);
}

std::vector<ProgramResult> RunTogether(const std::string& program,
                                       const std::vector<std::vector<std::string>>& arg_lists,
                                       const fs::path& cwd) {
  std::vector<Started> started;
  started.reserve(arg_lists.size());
  for (const auto& args : arg_lists) started.push_back(StartProgram(program, args, cwd, {}));
  std::vector<ProgramResult> results;
  results.reserve(started.size());
  // Results follow the order of arg_lists, not the order in which the programs end.
  for (Started& s : started) results.push_back(Wait(s));
  return results;
}

// The first row sets the number of columns, so every other row must be at least as long.
DoubleMat Mat(const std::vector<std::vector<double>>& rows) {
  DoubleMat m = TwodDoubleMemAlloc(static_cast<int>(rows.size()),
                                   rows.empty() ? 0 : static_cast<int>(rows[0].size()));
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.cols(); ++j) m[i][j] = rows[i][j];
  }
  return m;
}

IntMat IMat(const std::vector<std::vector<int>>& rows) {
  IntMat m = TwodIntMemAlloc(static_cast<int>(rows.size()),
                             rows.empty() ? 0 : static_cast<int>(rows[0].size()));
  for (int i = 0; i < m.rows(); ++i) {
    for (int j = 0; j < m.cols(); ++j) m[i][j] = rows[i][j];
  }
  return m;
}

std::string Printed(const std::function<void()>& action) {
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

std::string StopText(const std::function<void()>& action) {
  // Only RunError counts as a stop; other exceptions pass through to the test.
  try {
    action();
  } catch (const RunError& error) {
    return error.what();
  }
  return "";
}

std::vector<int> ReferenceStream(unsigned seed, int length) {
  std::srand(seed);
  std::vector<int> values(static_cast<std::size_t>(length));
  for (int& v : values) v = std::rand();
  return values;
}

int ValuesTaken(unsigned seed, const std::function<void(Stream&)>& draw) {
  const std::vector<int> reference = ReferenceStream(seed, 20000);
  Stream stream(seed);
  draw(stream);
  // The value drawn next reveals the position: after 3 values taken it equals reference[3], so the
  // result is 3.
  const int next = stream.NextRand();
  const auto at = std::find(reference.begin(), reference.end(), next);
  return at == reference.end() ? -1 : static_cast<int>(at - reference.begin());
}

namespace {

/// P(K > lambda) for the Kolmogorov distribution.
double KolmogorovQ(double lambda) {
  // The series converges slowly near zero, and the probability already exceeds 0.9999 below this
  // point.
  if (lambda < 0.3) return 1.0;
  double sum = 0.0;
  for (int k = 1; k <= 100; ++k) {
    const double term = std::exp(-2.0 * k * k * lambda * lambda);
    // Alternating series 2 Σ (−1)^(k−1) exp(−2k²λ²). For λ = 1 the first terms are 0.13534 and
    // 0.00034, which gives about 0.27.
    sum += (k % 2 == 1) ? term : -term;
    if (term < 1e-16) break;
  }
  return std::clamp(2.0 * sum, 0.0, 1.0);
}

}  // namespace

double KsPValue(std::vector<double> draws, const std::function<double(double)>& cdf) {
  std::sort(draws.begin(), draws.end());
  const double n = static_cast<double>(draws.size());
  double D = 0.0;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const double F = cdf(draws[i]);
    // The empirical distribution jumps at each draw, so the gap is measured on both sides of the
    // step. For draws 0.2 and 0.9 against the uniform, the gaps are 0.2, 0.3, 0.4 and 0.1, so D =
    // 0.4.
    D = std::max({D, F - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - F});
  }
  const double sn = std::sqrt(n);
  // Stephens' correction makes the asymptotic distribution usable for moderate n; with n = 100 the
  // factor is 10.131 instead of 10.
  return KolmogorovQ((sn + 0.12 + 0.11 / sn) * D);
}

double ChiSquarePValue(const std::vector<double>& counts, const std::vector<double>& probs) {
  double n = 0.0;
  for (double c : counts) n += c;
  std::vector<double> observed, expected;
  double o = 0.0, e = 0.0;
  for (std::size_t k = 0; k < probs.size(); ++k) {
    o += k < counts.size() ? counts[k] : 0.0;
    e += n * probs[k];
    // A bin closes once it expects 20. With n = 100 and probabilities 0.6, 0.25, 0.1 and 0.05, the
    // bins 60 and 25 close and 15 is left over; it joins the last bin, giving 60 and 40.
    if (e >= 20.0) {
      observed.push_back(o);
      expected.push_back(e);
      o = e = 0.0;
    }
  }
  // Must precede the calls to back(), which are undefined on an empty vector.
  if (expected.empty()) return 1.0;
  observed.back() += o;
  expected.back() += e;
  double stat = 0.0;
  for (std::size_t b = 0; b < expected.size(); ++b) {
    stat += (observed[b] - expected[b]) * (observed[b] - expected[b]) / expected[b];
  }
  if (expected.size() < 2) return 1.0;
  // One degree of freedom is lost to the fixed total; none is lost to estimation, as probs is
  // given.
  return gsl_cdf_chisq_Q(stat, static_cast<double>(expected.size() - 1));
}

void WriteRecordedChain(const RecordedChain& chain, const fs::path& out) {
  fs::create_directories(out);
  std::string text = "N \t " + std::to_string(chain.N) + " \n J \t " + std::to_string(chain.J) +
                     " \n D \t " + std::to_string(chain.D) + " \n Q \t " + std::to_string(chain.Q) +
                     " \n G \t " + std::to_string(chain.G) + " \n CnsIndx \t " +
                     std::to_string(chain.CnsIndx) + " \n OrdIndx \t " +
                     std::to_string(chain.OrdIndx) + " \n";
  WriteText(out / "FinalIndices.txt", text);
  const auto numbers = [](const IntVec& values) {
    std::string t;
    for (int v : values) t += std::to_string(v) + " \n";
    return t;
  };
  WriteText(out / "VarsRetained.txt", numbers(chain.retained));
  WriteText(out / "VarsRm.txt", numbers(chain.removed));
  std::string pi, ng, ind, lambda, psi, gam;
  // The labels set the number of sweeps, so weights, and lambda, precisions and thresholds where
  // given, need an entry for each one. Labels index sizes directly and must lie in 0 … G − 1.
  for (std::size_t t = 0; t < chain.labels.size(); ++t) {
    DoubleVec sizes(static_cast<std::size_t>(chain.G), 0.0), labels;
    for (int g : chain.labels[t]) {
      sizes[g] += 1.0;
      labels.push_back(g);
    }
    AppendDoubleVecBlock(pi, chain.weights[t]);
    AppendDoubleVecBlock(ng, sizes);
    AppendDoubleVecBlock(ind, labels);
    if (!chain.lambda.empty()) {
      AppendDoubleMatBlock(lambda, chain.lambda[t]);
      AppendDoubleVecBlock(psi, chain.precisions[t]);
    }
    if (!chain.thresholds.empty()) AppendDoubleMatBlock(gam, chain.thresholds[t]);
  }
  WriteText(out / "piNew.txt", pi);
  WriteText(out / "ngNew.txt", ng);
  WriteText(out / "indNew.txt", ind);
  if (!chain.lambda.empty()) {
    WriteText(out / "lambdaNew.txt", lambda);
    WriteText(out / "invPsiNew.txt", psi);
  }
  if (!chain.thresholds.empty()) WriteText(out / "GamNew.txt", gam);
  if (!chain.run_options.empty()) WriteText(out / "RunOptions.txt", chain.run_options);
}

std::vector<std::string> VelmoraArgs(const std::string& command) {
  std::istringstream words(command);
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  const std::string program = std::string(VELMORA_BINARY_DIR) + "/src/velmora";
  // The size test comes first because the other two index into args. A command with no options
  // yields an empty list too, the same as a refused line.
  if (args.size() < 3 || args.front() != program || args[args.size() - 2] != ">") return {};
  return std::vector<std::string>(args.begin() + 1, args.end() - 2);
}

}  // namespace velmora::testing
