/*
 * Runs programs under measurement and supplies the small helpers the benchmark needs around its
 * sweeps. RunMeasured works through two forks: a measuring child starts the program, waits for it,
 * reads its resource usage and passes one RunFigures back through a pipe to the caller. The sizes
 * are added up from the arrays of a RunState, and the sweep helpers act directly on the RunState
 * they are given. To repeat a sweep with equal draws, restore the state, call RestartStream, and
 * only then call FullSweep.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/Mem.h"
#include "random/RandVarSim.h"
#include "sampler/Sweep.h"

namespace velmora::bench {

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  // Sorts the by-value copy, so the caller's order stays. For {4, 1, 3, 2} the middle pair is v[1]
  // and v[2], giving 2.5.
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

namespace {

/// Opens `file` for writing as the descriptor `target`; leaves `target` as it is when the file
/// cannot be opened.
void RedirectTo(const std::string& file, int target) {
  if (file.empty()) return;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  dup2(fd, target);
  close(fd);
}

}  // namespace

RunFigures RunMeasured(const std::vector<std::string>& args, const std::string& stdout_file,
                       const std::string& stderr_file) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  // execv wants writable, null-terminated pointers; they point into `words`, which must not change
  // from here on.
  argv.reserve(words.size() + 1);
  for (std::string& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);

  int channel[2];
  if (pipe(channel) != 0) StopRun("Error creating a pipe!\n");
  // Puts text already buffered here ahead of whatever the program writes to an inherited stream.
  std::fflush(nullptr);
  const pid_t measurer = fork();
  if (measurer < 0) StopRun("Error starting a process!\n");
  if (measurer == 0) {
    close(channel[0]);
    RunFigures figures;
    // Taken before the fork, so the wall time includes starting the program.
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      RedirectTo(stdout_file, STDOUT_FILENO);
      RedirectTo(stderr_file, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    // If the fork or the wait fails, the defaults stay and status −1 reaches the caller.
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      figures.seconds = Ms(t0, Clock::now()) / 1000.0;
      rusage usage{};
      getrusage(RUSAGE_CHILDREN, &usage);
      figures.maxrss_kb = usage.ru_maxrss;
      figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const ssize_t written = write(channel[1], &figures, sizeof figures);
    _exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  // The parent must drop its own write end, or the read below could wait forever when the child
  // side ends without writing.
  close(channel[1]);
  RunFigures figures;
  const ssize_t got = read(channel[0], &figures, sizeof figures);
  close(channel[0]);
  int status = 0;
  waitpid(measurer, &status, 0);
  if (got != static_cast<ssize_t>(sizeof figures)) StopRun("Error measuring a run!\n");
  return figures;
}

double OwnResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  // The second field of statm counts pages: 2560 pages of 4096 bytes are 10 MiB. An unreadable
  // file gives 0.
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

namespace {

template <typename T>
double Bytes(const Matrix<T>& m) {
  return static_cast<double>(m.size() * sizeof(T));
}

template <typename T>
double Bytes(const std::vector<T>& v) {
  return static_cast<double>(v.size() * sizeof(T));
}

double Bytes(const DoubleArray3d& a) {
  double bytes = 0.0;
  for (const DoubleMat& m : a) bytes += Bytes(m);
  return bytes;
}

}  // namespace

StateSize StateBytes(const RunState& s) {
  const params& p = s.parameters;
  StateSize size;
  size.inv_psi = Bytes(p.inv_psi);
  size.Mu = Bytes(p.Mu);
  // Mu and inv_psi are already inside this sum, so total() must not add them again.
  size.params = Bytes(p.lambda) + Bytes(p.A) + size.Mu + Bytes(p.Y) + Bytes(p.Z) + Bytes(p.theta) +
                Bytes(p.theta_til) + Bytes(p.Alloc) + Bytes(p.pi_vec) + Bytes(p.ind) + Bytes(p.ng) +
                size.inv_psi;
  const Layout& l = s.layout;
  // RunState has no Z_mean, so its size comes from the dimensions, in double to avoid int
  // overflow.
  size.z_mean = static_cast<double>(sizeof(double)) * l.N * l.D;
  size.layout = Bytes(l.Kord) + Bytes(l.Knom) + Bytes(s.GamMat) + Bytes(s.sig_MH) + Bytes(l.nom_D) +
                Bytes(l.nom_J) + Bytes(s.VarNums) + Bytes(s.MHcount);
  return size;
}

std::string CpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string list;
  int count = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    // Counting goes on after the list stops: CPUs 0 to 19 give a count of 20 and a list ending in
    // "15,...".
    if (count < 16) list += (list.empty() ? "" : ",") + std::to_string(c);
    ++count;
  }
  if (count > 16) list += ",...";
  return std::to_string(count) + " (" + list + ")";
}

void RestartStream(RunState& s, unsigned seed) {
  s.stream = Stream(seed);
}

void FullSweep(RunState& s, int threads, Allocation allocation) {
  SweepState state = s.ForSweep();
  SampleParameters(state, s.stream, {threads, allocation});
}

}  // namespace velmora::bench
