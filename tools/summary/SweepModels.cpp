/*
 * Builds, for each recorded sweep of a chain, the observed-data likelihood model on a chosen
 * subset of its variables. RestrictChain walks the chain's columns once and notes where each kept
 * column lies in the records. SweepModelReader then reads whole blocks in the chain's own layout,
 * and Model copies the kept columns out of them through those notes. The record files are separate
 * streams, so a caller has to read each of them once per sweep before Model, or the blocks would
 * come from different sweeps.
 */
#include "summary/SweepModels.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>

#include "base/RunError.h"

namespace velmora::tools {

// Positions run continuous, ordinal, nominal. With retained 2, 5, 3, CnsIndx 1, OrdIndx 2, four
// categories for variable 3 and only that one scored, the widths are 1, 1 and 3, so chain_d
// becomes 2, 3, 4, layout.D is 3 and chain_D is 5.
RestrictedModel RestrictChain(const ChainLayout& own, const IntVec& retained,
                              std::span<const char> scored, const IntVec& K) {
  RestrictedModel m;
  velmora::Layout& L = m.layout;
  L.N = own.N;
  L.Q = own.Q;
  L.G = own.G;
  int d = 0;  // the chain's latent column of position p
  for (int p = 0; p < own.J; ++p) {
    const int v = retained[p];
    const int width = p < own.OrdIndx ? 1 : K[v - 1] - 1;
    // Taken before the scored test, because the rows of the threshold records are as wide as the
    // chain's widest ordinal variable needs, scored or not.
    if (p >= own.CnsIndx && p < own.OrdIndx) m.chain_maxKord = std::max(m.chain_maxKord, K[v - 1]);
    if (scored[v - 1] != 0) {
      m.variable.push_back(v);
      if (p < own.CnsIndx) ++L.CnsIndx;
      // OrdIndx counts continuous and ordinal columns together, so a continuous one raises both
      // counters.
      if (p < own.OrdIndx) ++L.OrdIndx;
      if (p >= own.CnsIndx && p < own.OrdIndx) {
        L.Kord.push_back(K[v - 1]);
        L.maxKord = std::max(L.maxKord, K[v - 1]);
        m.chain_row.push_back(p);
      }
      if (p >= own.OrdIndx) {
        L.Knom.push_back(K[v - 1]);
        L.nom_J.push_back(static_cast<int>(m.variable.size()) - 1);
        // chain_d does not hold this variable's columns yet, so its size is the first of them; the
        // loop that adds them has to come after.
        L.nom_D.push_back(static_cast<int>(m.chain_d.size()));
      }
      for (int k = 0; k < width; ++k) m.chain_d.push_back(d + k);
    }
    // Unscored variables occupy latent columns in the records too, so d moves on for them as well.
    d += width;
  }
  m.chain_D = d;
  L.J = static_cast<int>(m.variable.size());
  L.D = static_cast<int>(m.chain_d.size());
  L.nOrd = L.OrdIndx - L.CnsIndx;
  L.nNom = L.J - L.OrdIndx;
  return m;
}

std::map<std::string, std::string> ReadRunOptions(const std::filesystem::path& fn) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fn, ec)) {
    StopRunF("Cannot read the options of the run: %s is missing or not a file.\n", fn.c_str());
  }
  std::ifstream in(fn, std::ios::binary);
  if (!in.is_open()) StopRunF("Cannot read the options of the run: %s.\n", fn.c_str());
  const auto trim = [](const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  };
  std::map<std::string, std::string> options;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign splits the line, so a value may contain more of them. A repeated
    // name keeps its last value.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      StopRunF("%s line %d is malformed: \"name = value\" is expected.\n", fn.c_str(), number);
    }
    options[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // The loop ends at the end of the file and on a read error alike; bad() tells them apart.
  if (in.bad()) StopRunF("Cannot read the options of the run: %s.\n", fn.c_str());
  return options;
}

bool RecordsGroupPrecisions(const std::filesystem::path& out) {
  const std::filesystem::path fn = out / "RunOptions.txt";
  std::error_code ec;
  // Tested first because ReadRunOptions stops on a missing file.
  if (!std::filesystem::is_regular_file(fn, ec)) return false;
  const auto options = ReadRunOptions(fn);
  const auto it = options.find("precisions");
  return it != options.end() && it->second == "group";
}

// The restricted model is kept by reference and must outlive the reader, whereas the chain's
// layout is copied.
SweepModelReader::SweepModelReader(const std::filesystem::path& out, const ChainLayout& own,
                                   const RestrictedModel& m, std::uintmax_t lambda_limit,
                                   std::uintmax_t psi_limit, std::uintmax_t gam_limit)
    : own_(own),
      m_(m),
      lambda_block_(static_cast<std::size_t>(own.G) * (own.Q + 1) * own.D),
      gam_block_(own.OrdIndx > own.CnsIndx
                     ? static_cast<std::size_t>(own.OrdIndx) * (m.chain_maxKord + 1)
                     : 0),
      lambda_file_(out / "lambdaNew.txt", "the recorded intercepts and loadings", lambda_limit),
      precision_groups_(RecordsGroupPrecisions(out) ? own.G : 1),
      lambda_(static_cast<std::size_t>(own.G), DoubleMat(m.layout.D, own.Q + 1)),
      GamMat_(std::max(m.layout.OrdIndx, 1), m.layout.maxKord + 1) {
  // Sized here and not in the initialiser list, since precision_groups_ is declared after
  // psi_block_ and gets its value later.
  psi_block_.resize(static_cast<std::size_t>(own.CnsIndx) * precision_groups_);
  inv_psi_ = DoubleMat(own.G, m.layout.D);
  // Model overwrites only the continuous columns, so the latent columns of ordinal and nominal
  // variables keep precision 1.
  std::fill(inv_psi_.elements().begin(), inv_psi_.elements().end(), 1.0);
  if (own.CnsIndx > 0)
    psi_file_.emplace(out / "invPsiNew.txt", "the recorded precisions", psi_limit);
  if (own.OrdIndx > own.CnsIndx) {
    gam_file_.emplace(out / "GamNew.txt", "the recorded thresholds", gam_limit);
  }
}

bool SweepModelReader::ReadLoadings() {
  return lambda_file_.ReadBlock(lambda_block_, "G (Q+1) D intercepts and loadings per sweep");
}

bool SweepModelReader::ReadPrecisions(bool none) {
  return psi_file_ ? psi_file_->ReadBlock(psi_block_, precision_groups_ > 1
                                                          ? "G CnsIndx precisions per recorded "
                                                            "sweep (--precisions group)"
                                                          : "CnsIndx precisions per recorded sweep")
                   : none;
}

bool SweepModelReader::ReadThresholds(bool none) {
  return gam_file_
             ? gam_file_->ReadBlock(gam_block_, "OrdIndx (maxK + 1) thresholds per recorded sweep")
             : none;
}

namespace {

bool IsPrecision(double value) {
  return std::isfinite(value) && value > 0.0;
}

}  // namespace

int SweepModelReader::BadPrecision() const {
  for (int d = 0; d < m_.layout.CnsIndx; ++d) {
    if (!IsPrecision(Precision(d))) return d;
  }
  return -1;
}

// Returning a bad group's value first lets BadPrecision judge all groups of a column by one
// number.
double SweepModelReader::Precision(int d) const {
  for (int g = 0; g < precision_groups_; ++g) {
    if (!IsPrecision(Precision(d, g))) return Precision(d, g);
  }
  return Precision(d, 0);
}

double SweepModelReader::Precision(int d, int g) const {
  return psi_block_[static_cast<std::size_t>(g) * own_.CnsIndx + m_.chain_d[d]];
}

ObservedLogLikelihood SweepModelReader::Model(std::span<const double> pi) {
  const velmora::Layout& L = m_.layout;
  const int G = own_.G, Q = own_.Q, Dc = own_.D;
  const int gam_cols = m_.chain_maxKord + 1;
  for (int g = 0; g < G; ++g) {
    const double* row = lambda_block_.data() + static_cast<std::size_t>(g) * (Q + 1) * Dc;
    for (int d = 0; d < L.D; ++d) {
      // With Q = 2, D = 5, group index 1 and chain column 3 the copy starts at 15 + 9 = 24 and
      // takes three numbers.
      const double* lam = row + static_cast<std::size_t>(m_.chain_d[d]) * (Q + 1);
      std::copy(lam, lam + Q + 1, lambda_[g][d]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < L.CnsIndx; ++d)
      inv_psi_[g][d] = Precision(d, precision_groups_ > 1 ? g : 0);
  }
  for (int j = 0; j < L.nOrd; ++j) {
    const double* gam = gam_block_.data() + static_cast<std::size_t>(m_.chain_row[j]) * gam_cols;
    // The source rows have the chain's width, the copy only the restricted one: maxima of 7 and 4
    // categories give a stride of 8 and 5 copied values.
    std::copy(gam, gam + L.maxKord + 1, GamMat_[L.CnsIndx + j]);
  }
  return ObservedLogLikelihood(L, lambda_, inv_psi_, pi, GamMat_);
}

}  // namespace velmora::tools
