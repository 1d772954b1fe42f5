// Checkpoints of a run, and its interruption.
#include "run/Checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Resources.h"
#include "base/RunError.h"
#include "run/RunOutputs.h"

namespace velmora {

namespace fs = std::filesystem;

// Value, Doubles and Mat copy numbers straight from memory, so on a big-endian machine the same
// code would write a different format. The build fails there instead.
static_assert(std::endian::native == std::endian::little,
              "checkpoints hold numbers little-endian, as this machine does");

namespace {

// The 19 bytes that open a checkpoint, without a terminating zero. They are compared before
// anything else is read and are not part of the checksum.
constexpr std::string_view kMagic = "velmora checkpoint\n";

// ---------------------------------------------------------------------------------------------
// Bytes

/// Writes the bytes of a checkpoint through a fixed buffer, into a file or onto the end of a
/// vector, and takes the CRC-32 of what it writes from the moment StartChecksum is called. A
/// write to the file that fails stops the writing; the reason is in Failed() and errno.
class ByteWriter {
 public:
  // The writer keeps a pointer to the caller's vector, which must outlive it. With this
  // constructor no write can set failed_.
  explicit ByteWriter(std::vector<std::uint8_t>& bytes) : bytes_(&bytes) {}
  // The descriptor stays the caller's: the writer neither closes nor syncs it, and the caller must
  // call Flush before doing either.
  explicit ByteWriter(int fd) : fd_(fd) {}

  void Raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Counts the bytes handed in, whether or not they have left the buffer, so Written() gives a
    // true offset in the output at any moment.
    written_ += n;
    if (n >= kBuffer) {
      // Arrays go out as they are, without passing through the buffer.
      Flush();
      Emit(p, n);
      return;
    }
    while (n > 0) {
      const std::size_t piece = std::min(n, kBuffer - used_);
      std::memcpy(buffer_.data() + used_, p, piece);
      used_ += piece;
      p += piece;
      n -= piece;
      if (used_ == kBuffer) Flush();
    }
  }
  template <typename T>
  void Value(T value) {
    Raw(&value, sizeof value);
  }
  void U32(std::uint32_t v) { Value(v); }
  void U64(std::uint64_t v) { Value(v); }
  void I32(int v) { Value(static_cast<std::int32_t>(v)); }
  void F64(double v) { Value(v); }
  void Bool(bool v) { Value(static_cast<std::uint8_t>(v ? 1 : 0)); }
  void Text(const std::string& s) {
    U64(s.size());
    Raw(s.data(), s.size());
  }
  void Blob(std::span<const std::uint8_t> b) {
    U64(b.size());
    Raw(b.data(), b.size());
  }
  void Doubles(std::span<const double> v) {
    U64(v.size());
    Raw(v.data(), v.size() * sizeof(double));
  }
  void Ints(std::span<const int> v) {
    U64(v.size());
    // Each element goes through I32, so the format holds 32-bit integers; ByteReader::Ints counts
    // on four bytes per element.
    for (int x : v) I32(x);
  }
  void Mat(const DoubleMat& m) {
    // The shape precedes the elements, which follow in the matrix's own storage order. An empty
    // matrix still writes its two dimensions.
    I32(m.rows());
    I32(m.cols());
    Raw(m.data(), m.size() * sizeof(double));
  }
  void IMat(const IntMat& m) {
    I32(m.rows());
    I32(m.cols());
    for (int x : m.elements()) I32(x);
  }
  void Array3d(const DoubleArray3d& a) {
    U64(a.size());
    for (const DoubleMat& m : a) Mat(m);
  }

  /// The bytes written so far.
  std::uint64_t Written() const { return written_; }
  /// The checksum covers what is written from now on.
  void StartChecksum() {
    // What is still buffered belongs to the part before the checksum, so it is sent on while
    // summing_ is false.
    Flush();
    summing_ = true;
  }
  /// The CRC-32 of what was written since StartChecksum.
  std::uint32_t Checksum() {
    // The CRC is updated in Emit, so bytes waiting in the buffer would be missing from it without
    // this flush.
    Flush();
    return static_cast<std::uint32_t>(crc_);
  }
  /// Sends the buffer on; true unless a write to the file has failed.
  bool Flush() {
    Emit(buffer_.data(), used_);
    used_ = 0;
    return !failed_;
  }
  bool Failed() const { return failed_; }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 16;

  void Emit(const std::uint8_t* p, std::size_t n) {
    if (summing_) {
      for (std::size_t done = 0; done < n;) {
        // zlib takes the length as an uInt, so a large block is summed in pieces of at most 2^30
        // bytes; 2.5 GiB takes three calls.
        const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
        crc_ = crc32(crc_, p + done, static_cast<uInt>(piece));
        done += piece;
      }
    }
    if (bytes_ != nullptr) {
      bytes_->insert(bytes_->end(), p, p + n);
      return;
    }
    // A short write is continued from where it stopped. Once failed_ is set the loop is not
    // entered again, so later calls send nothing to the file after a gap.
    while (n > 0 && !failed_) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        // A write that accepts nothing sets no errno, so one is supplied for the message that the
        // caller builds from it.
        if (k == 0) errno = ENOSPC;
        failed_ = true;
        return;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }

  std::vector<std::uint8_t>* bytes_ = nullptr;
  int fd_ = -1;
  std::array<std::uint8_t, kBuffer> buffer_{};
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  bool summing_ = false;
  // crc32 with Z_NULL returns the starting value that later calls continue from.
  uLong crc_ = crc32(0L, Z_NULL, 0);
  bool failed_ = false;
};

/// What stops the reading of a checkpoint body that ends too soon or holds a count it cannot.
struct BodyFault {};

/// What stops the reading of a checkpoint file that cannot be read, with errno.
struct ReadFault {
  int error = 0;
};

/// Reads the bytes of a checkpoint, from memory or from a file through a fixed buffer, up to a
/// limit that the caller sets (reading past it is a BodyFault), and takes the CRC-32 of what it
/// reads from the moment StartChecksum is called.
class ByteReader {
 public:
  // The whole input serves as the buffer, already full, and fd_ stays −1, so running out of it is
  // a BodyFault and not a reason to read more.
  explicit ByteReader(std::span<const std::uint8_t> bytes)
      : buf_(bytes.data()), buf_len_(bytes.size()), limit_(bytes.size()) {}
  // The buffer starts out empty, so the first Raw call fills it. The limit is the size the caller
  // measured; the descriptor stays the caller's.
  ByteReader(int fd, std::uint64_t size) : fd_(fd), storage_(kBuffer), limit_(size) {}

  /// Reads end at `end` bytes from the start.
  void Limit(std::uint64_t end) { limit_ = end; }
  bool AtEnd() const { return at_ == limit_; }
  /// Reads up to the limit, for the checksum alone.
  void SkipToLimit() {
    std::array<std::uint8_t, 4096> scrap{};
    while (at_ < limit_) Raw(scrap.data(), std::min<std::uint64_t>(scrap.size(), limit_ - at_));
  }
  void StartChecksum() {
    // The buffer may already hold bytes beyond the current position. Summing starts at pos_, so it
    // covers what is read from here on and nothing that was handed out before.
    sum_from_ = pos_;
    summing_ = true;
  }
  std::uint32_t Checksum() {
    SumRead();
    return static_cast<std::uint32_t>(crc_);
  }

  void Raw(void* data, std::size_t n) {
    // Tested before anything is copied or at_ moves. The limit applies to the bytes handed out, so
    // filling the buffer may read further ahead in the file than the limit.
    if (n > limit_ - at_) throw BodyFault{};
    auto* out = static_cast<std::uint8_t*>(data);
    at_ += n;
    while (n > 0) {
      if (pos_ == buf_len_) {
        if (fd_ < 0) throw BodyFault{};
        // The buffer is about to be overwritten or bypassed, so the part not yet summed has to be
        // taken in now, in file order.
        SumRead();
        if (n >= kBuffer) {
          // Arrays come in as they are, without passing through the buffer.
          ReadFully(out, n);
          if (summing_) Sum(out, n);
          return;
        }
        buf_len_ = ReadSome(storage_.data(), storage_.size());
        buf_ = storage_.data();
        // sum_from_ returns to the start with pos_, or the next SumRead would skip or repeat bytes
        // of the new buffer.
        pos_ = sum_from_ = 0;
      }
      const std::size_t piece = std::min(n, buf_len_ - pos_);
      std::memcpy(out, buf_ + pos_, piece);
      pos_ += piece;
      out += piece;
      n -= piece;
    }
  }
  template <typename T>
  T Value() {
    T value{};
    Raw(&value, sizeof value);
    return value;
  }
  std::uint32_t U32() { return Value<std::uint32_t>(); }
  std::uint64_t U64() { return Value<std::uint64_t>(); }
  int I32() { return Value<std::int32_t>(); }
  double F64() { return Value<double>(); }
  bool Bool() {
    const auto v = Value<std::uint8_t>();
    // A byte other than 0 or 1 cannot come from ByteWriter::Bool, so it counts as a damaged body.
    if (v > 1) throw BodyFault{};
    return v == 1;
  }
  /// A count of items of `size` bytes each that the rest of the body can hold.
  std::size_t Count(std::size_t size) {
    const std::uint64_t n = U64();
    // Dividing the rest avoids the overflow that n · size could have: with 80 bytes left and items
    // of 8, a count above 10 is refused. Callers allocate after this check, so a false count
    // cannot ask for more memory than the body could justify.
    if (n > (limit_ - at_) / size) throw BodyFault{};
    return static_cast<std::size_t>(n);
  }
  std::string Text() {
    std::string s(Count(1), '\0');
    Raw(s.data(), s.size());
    return s;
  }
  std::vector<std::uint8_t> Blob() {
    std::vector<std::uint8_t> b(Count(1));
    Raw(b.data(), b.size());
    return b;
  }
  DoubleVec Doubles() {
    DoubleVec v(Count(sizeof(double)));
    Raw(v.data(), v.size() * sizeof(double));
    return v;
  }
  IntVec Ints() {
    IntVec v(Count(sizeof(std::int32_t)));
    for (int& x : v) x = I32();
    return v;
  }
  /// rows × cols elements of `size` bytes that the rest of the body can hold.
  std::pair<int, int> Shape(std::size_t size) {
    const int rows = I32(), cols = I32();
    if (rows < 0 || cols < 0) throw BodyFault{};
    const auto r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
    // Two divisions again avoid an overflowing product: 160 bytes left hold 20 doubles, so with 4
    // columns at most 5 rows pass. Zero columns skip the test, which would otherwise divide by
    // zero.
    if (c != 0 && r > (limit_ - at_) / size / c) throw BodyFault{};
    return {rows, cols};
  }
  DoubleMat Mat() {
    const auto [rows, cols] = Shape(sizeof(double));
    DoubleMat m(rows, cols);
    Raw(m.data(), m.size() * sizeof(double));
    return m;
  }
  IntMat IMat() {
    const auto [rows, cols] = Shape(sizeof(std::int32_t));
    IntMat m(rows, cols);
    for (int& x : m.elements()) x = I32();
    return m;
  }
  DoubleArray3d Array3d() {
    // A matrix takes at least the eight bytes of its two dimensions, which bounds the number of
    // sheets before any of them is read.
    DoubleArray3d a(Count(2 * sizeof(std::int32_t)));
    for (DoubleMat& m : a) m = Mat();
    return a;
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 16;

  void Sum(const std::uint8_t* p, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
      crc_ = crc32(crc_, p + done, static_cast<uInt>(piece));
      done += piece;
    }
  }
  /// The checksum takes in what was read from the buffer since it last did.
  void SumRead() {
    // Only bytes up to pos_ are summed, so look-ahead in the buffer, such as the stored checksum
    // itself, stays out.
    if (summing_) Sum(buf_ + sum_from_, pos_ - sum_from_);
    sum_from_ = pos_;
  }
  std::size_t ReadSome(std::uint8_t* p, std::size_t n) {
    for (;;) {
      const ssize_t k = ::read(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      // errno is carried in the exception because later calls could change it before the message
      // is built.
      if (k < 0) throw ReadFault{errno};
      if (k == 0) throw BodyFault{};  // the file is shorter than it was
      return static_cast<std::size_t>(k);
    }
  }
  void ReadFully(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const std::size_t k = ReadSome(p, n);
      p += k;
      n -= k;
    }
  }

  int fd_ = -1;
  std::vector<std::uint8_t> storage_;
  const std::uint8_t* buf_ = nullptr;
  std::size_t buf_len_ = 0, pos_ = 0, sum_from_ = 0;
  std::uint64_t limit_ = 0, at_ = 0;
  bool summing_ = false;
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

// ---------------------------------------------------------------------------------------------
// The body

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

/// The options of the checkpoint's record (checkpoint_slot ≥ 0), in their order there.
std::vector<const OptionSpec*> CheckpointOptions() {
  std::vector<const OptionSpec*> slots;
  for (const OptionSpec& option : RunOptionTable()) {
    if (option.checkpoint_slot < 0) continue;
    const auto slot = static_cast<std::size_t>(option.checkpoint_slot);
    // The table need not list the options in slot order, so the vector grows to the slot at hand.
    // The slots must run from 0 without a gap, because WriteConfig and ReadConfig dereference each
    // entry, and an option that repeated a slot would replace the earlier one.
    if (slots.size() <= slot) slots.resize(slot + 1, nullptr);
    slots[slot] = &option;
  }
  return slots;
}

// Each option by its type: a whole number or a kind as an I32 (a kind by its position), a real
// number as an F64, a flag as a Bool, the seed as a Bool (given) and a U32, a path as a Text.
void WriteConfig(ByteWriter& w, const RunConfig& c) {
  using R = RunConfig;
  for (const OptionSpec* option : CheckpointOptions()) {
    // The field's type picks the lambda. An exact non-template match wins over the template, so
    // int, double, bool, path and seed fields go to their own lambdas and the enum fields are left
    // to the generic one.
    std::visit(Overloaded{
                   [&](int R::*field) { w.I32(c.*field); },
                   [&](double R::*field) { w.F64(c.*field); },
                   [&](bool R::*field) { w.Bool(c.*field); },
                   [&]<typename Kind>(Kind R::*field) { w.I32(static_cast<int>(c.*field)); },
                   [&](fs::path R::*field) { w.Text(Str(c.*field)); },
                   [&](std::optional<unsigned> R::*field) {
                     // An absent seed still writes a zero after the flag, so the record has the
                     // same shape either way.
                     w.Bool((c.*field).has_value());
                     w.U32((c.*field).value_or(0));
                   },
               },
               option->field);
  }
}

RunConfig ReadConfig(ByteReader& r) {
  using R = RunConfig;
  RunConfig c;
  for (const OptionSpec* option : CheckpointOptions()) {
    std::visit(Overloaded{
                   [&](int R::*field) { c.*field = r.I32(); },
                   [&](double R::*field) { c.*field = r.F64(); },
                   [&](bool R::*field) { c.*field = r.Bool(); },
                   [&]<typename Kind>(Kind R::*field) {
                     // The position comes from the file, so it is looked up instead of cast; one
                     // without a kind is a damaged body.
                     const std::optional<Kind> kind = KindAt<Kind>(r.I32());
                     if (!kind) throw BodyFault{};
                     c.*field = *kind;
                   },
                   [&](fs::path R::*field) { c.*field = r.Text(); },
                   [&](std::optional<unsigned> R::*field) {
                     const bool seeded = r.Bool();
                     // Read even when the flag is false, because the writer puts a number there in
                     // both cases and the next option follows it.
                     const std::uint32_t seed = r.U32();
                     if (seeded) c.*field = seed;
                   },
               },
               option->field);
  }
  return c;
}

// The order of these calls is the file format, without names or tags between the fields, and
// ReadState must mirror it line by line. A change here needs a new kCheckpointVersion, or older
// files would be read into the wrong fields. The precisions per group are not written here but by
// WriteTrailing.
void WriteState(ByteWriter& w, const RunState& s) {
  const Layout& l = s.layout;
  for (int v : {l.N, l.J, l.D, l.Q, l.G, l.CnsIndx, l.OrdIndx, l.nOrd, l.nNom, l.maxKord}) w.I32(v);
  w.Doubles(l.Kord);
  w.Doubles(l.Knom);
  w.Ints(l.nom_J);
  w.Ints(l.nom_D);
  w.Mat(s.GamMat);
  w.Ints(s.VarNums);

  const params& p = s.parameters;
  w.Array3d(p.lambda);
  w.Array3d(p.A);
  w.Array3d(p.Mu);
  for (const DoubleMat* m : {&p.Y, &p.Z, &p.theta, &p.theta_til}) w.Mat(*m);
  w.IMat(p.Alloc);
  for (const DoubleVec* v : {&p.pi_vec, &p.ind, &p.ng, &p.inv_psi}) w.Doubles(*v);

  w.Doubles(s.prs.alpha);
  w.F64(s.prs.beta1);
  w.F64(s.prs.beta2);
  w.Mat(s.prs.invSig_lam);
  w.Doubles(s.prs.mu_lam);
  w.Mat(s.Iq);
  w.Doubles(s.sig_MH);
  w.Ints(s.MHcount);
  // The stream travels as a blob with a tag and version of its own, so its layout is defined in
  // one place, by StreamStateBytes.
  w.Blob(StreamStateBytes(s.stream.State()));
  w.U32(s.counter.seed);
  w.U64(s.counter.sweep);
  // Written as 64 bits whatever the width of the counter's type, to match the reader.
  w.Value(static_cast<std::int64_t>(s.split_merge.attempted));
  w.Value(static_cast<std::int64_t>(s.split_merge.accepted));

  const PhaseState& ph = s.phases;
  w.I32(static_cast<int>(ph.phase));
  w.I32(ph.sweep);
  w.I32(ph.batch);
  w.Ints(ph.batch_start);
  w.Doubles(ph.Jstore);
  w.I32(ph.Jcount);
  w.F64(ph.Jmax);
  w.F64(ph.Jmin);
  w.Mat(ph.Z_mean);
  w.F64(ph.recorded);
  w.U64(ph.imputed.entries.size());
  for (const ImputedEntries::Entry& e : ph.imputed.entries) {
    w.I32(e.row);
    w.I32(e.col);
    w.I32(e.categories);
    w.U64(e.first);
  }
  w.Doubles(ph.imputed.counts);
}

// Fills the fields in the order of WriteState and checks only that the counts fit into the body.
// Whether the sizes agree with each other is left to ShapesAgree, which must run before the state
// is used.
RunState ReadState(ByteReader& r) {
  RunState s;
  Layout& l = s.layout;
  for (int* v :
       {&l.N, &l.J, &l.D, &l.Q, &l.G, &l.CnsIndx, &l.OrdIndx, &l.nOrd, &l.nNom, &l.maxKord}) {
    *v = r.I32();
  }
  l.Kord = r.Doubles();
  l.Knom = r.Doubles();
  l.nom_J = r.Ints();
  l.nom_D = r.Ints();
  s.GamMat = r.Mat();
  s.VarNums = r.Ints();

  params& p = s.parameters;
  p.lambda = r.Array3d();
  p.A = r.Array3d();
  p.Mu = r.Array3d();
  for (DoubleMat* m : {&p.Y, &p.Z, &p.theta, &p.theta_til}) *m = r.Mat();
  p.Alloc = r.IMat();
  for (DoubleVec* v : {&p.pi_vec, &p.ind, &p.ng, &p.inv_psi}) *v = r.Doubles();

  s.prs.alpha = r.Doubles();
  s.prs.beta1 = r.F64();
  s.prs.beta2 = r.F64();
  s.prs.invSig_lam = r.Mat();
  s.prs.mu_lam = r.Doubles();
  s.Iq = r.Mat();
  s.sig_MH = r.Doubles();
  s.MHcount = r.Ints();
  const std::vector<std::uint8_t> stream = r.Blob();
  // Restore refuses a stream saved under another GSL generator type, so the multivariate normal
  // draws cannot silently change on resuming.
  s.stream.Restore(StreamStateFromBytes(stream));
  s.counter.seed = r.U32();
  s.counter.sweep = r.U64();
  s.split_merge.attempted = r.Value<std::int64_t>();
  s.split_merge.accepted = r.Value<std::int64_t>();

  PhaseState& ph = s.phases;
  const int phase = r.I32();
  // Checked as a number before the cast. The test takes kDone as the highest phase, so a phase
  // added after it would be refused here.
  if (phase < 0 || phase > static_cast<int>(PhaseState::Phase::kDone)) throw BodyFault{};
  ph.phase = static_cast<PhaseState::Phase>(phase);
  ph.sweep = r.I32();
  ph.batch = r.I32();
  ph.batch_start = r.Ints();
  ph.Jstore = r.Doubles();
  ph.Jcount = r.I32();
  ph.Jmax = r.F64();
  ph.Jmin = r.F64();
  ph.Z_mean = r.Mat();
  ph.recorded = r.F64();
  // An entry takes 20 bytes in the file, three 32-bit numbers and one 64-bit offset, whatever the
  // size of the struct in memory.
  ph.imputed.entries.resize(r.Count(3 * sizeof(std::int32_t) + sizeof(std::uint64_t)));
  for (ImputedEntries::Entry& e : ph.imputed.entries) {
    e.row = r.I32();
    e.col = r.I32();
    e.categories = r.I32();
    e.first = static_cast<std::size_t>(r.U64());
  }
  ph.imputed.counts = r.Doubles();
  return s;
}

// The section after the run state: for each option of the trailing slot whose value is not its
// default, its name (Text) and its kind by position (I32), and after --precisions group the
// groups' precisions (Mat, G × D). A run with the defaults writes nothing here, so that its
// checkpoint has the bytes it had before these options existed, and a checkpoint written before
// them reads as a run with their defaults.

/// The position of the value of a kind option (all the trailing options are kinds).
int KindPosition(const RunConfig& c, const OptionSpec& option) {
  return std::visit(
      [&](auto field) -> int {
        using Value = std::remove_cvref_t<decltype(c.*field)>;
        // The visitor is compiled for each field type of the options, and the cast to a position
        // makes sense for enums alone; if constexpr chooses the branch per type.
        if constexpr (std::is_enum_v<Value>) {
          return static_cast<int>(c.*field);
        } else {
          throw BodyFault{};
        }
      },
      option.field);
}

/// Sets a kind option to the kind at `position`; false when there is none there.
bool SetKindAt(RunConfig& c, const OptionSpec& option, int position) {
  return std::visit(
      [&](auto field) -> bool {
        using Value = std::remove_cvref_t<decltype(c.*field)>;
        if constexpr (std::is_enum_v<Value>) {
          const std::optional<Value> kind = KindAt<Value>(position);
          // The option keeps its former value when the position names no kind.
          if (kind) c.*field = *kind;
          return kind.has_value();
        } else {
          return false;
        }
      },
      option.field);
}

bool IsPrecisionsOption(const OptionSpec& option) {
  // Compares the member the option sets, not its name, so renaming the option does not break the
  // test.
  return option.field == OptionField(&RunConfig::precisions);
}

void WriteTrailing(ByteWriter& w, const RunConfig& c, const RunState& s) {
  static const RunConfig defaults;
  for (const OptionSpec& option : RunOptionTable()) {
    if (option.checkpoint_slot != kTrailingSlot) continue;
    // Values are compared in their text form, which serves for options of different types.
    if (OptionValueText(c, option) == OptionValueText(defaults, option)) continue;
    w.Text(option.name);
    w.I32(KindPosition(c, option));
    // Must follow the option's own entry directly, because ReadTrailing reads the matrix as soon
    // as it has recognised the option.
    if (IsPrecisionsOption(option)) w.Mat(s.parameters.group_inv_psi);
  }
}

void ReadTrailing(ByteReader& r, RunConfig& c, RunState& s) {
  // The section has no count: it ends where the body ends, so the limit must already be set to
  // that point, and nothing can be stored after it in the body.
  while (!r.AtEnd()) {
    const std::string name = r.Text();
    const OptionSpec* found = nullptr;
    for (const OptionSpec& option : RunOptionTable()) {
      if (option.checkpoint_slot == kTrailingSlot && option.name == name) found = &option;
    }
    // The position is read only when the name was found, since the test stops at the first
    // failure. An unknown name cannot be skipped, as the length of what follows it is not known.
    if (found == nullptr || !SetKindAt(c, *found, r.I32())) throw BodyFault{};
    if (IsPrecisionsOption(*found)) s.parameters.group_inv_psi = r.Mat();
  }
}

/// The shapes of a read state agree with its layout, so that the sweep never reaches past an
/// array: a checkpoint whose checksum holds but whose body was not written by this program fails
/// here.
bool ShapesAgree(const RunConfig& c, const RunState& s) {
  const Layout& l = s.layout;
  const auto n = [](int v) { return static_cast<std::size_t>(v); };
  const auto mat = [](const DoubleMat& m, int rows, int cols) {
    return m.rows() == rows && m.cols() == cols;
  };
  const auto arr = [&](const DoubleArray3d& a, int sheets, int rows, int cols) {
    if (a.size() != n(sheets)) return false;
    return std::all_of(a.begin(), a.end(), [&](const DoubleMat& m) { return mat(m, rows, cols); });
  };
  // Items are laid out in three runs: up to CnsIndx, from there to OrdIndx, then to J; nOrd and
  // nNom must be the lengths of the last two. J and D may be smaller than the configured ones but
  // not larger.
  if (l.N != c.N || l.Q != c.Q || l.G != c.G || l.J < 1 || l.D < l.J || l.CnsIndx < 0 ||
      l.OrdIndx < l.CnsIndx || l.J < l.OrdIndx || l.nOrd != l.OrdIndx - l.CnsIndx ||
      l.nNom != l.J - l.OrdIndx || l.J > c.J || l.D > c.D) {
    return false;
  }
  int D = l.OrdIndx;
  if (l.Kord.size() < n(l.nOrd) || l.Knom.size() < n(l.nNom) || l.nom_J.size() < n(l.nNom) ||
      l.nom_D.size() < n(l.nNom)) {
    return false;
  }
  for (int k = 0; k < l.nNom; ++k) {
    // Written as a negated comparison so that a NaN is refused too.
    if (l.nom_D[n(k)] != D || l.nom_J[n(k)] != l.OrdIndx + k || !(l.Knom[n(k)] >= 2.0)) {
      return false;
    }
    // A nominal item with K categories takes K − 1 columns. With OrdIndx 5 and items of 3 and 4
    // categories, nom_D must be 5 and 7, and D ends at 10, which is compared with the layout's D
    // below.
    D += static_cast<int>(l.Knom[n(k)]) - 1;
  }
  for (int k = 0; k < l.nOrd; ++k) {
    if (!(l.Kord[n(k)] >= 2.0 && l.Kord[n(k)] <= l.maxKord)) return false;
  }
  const params& p = s.parameters;
  const int N = l.N, J = l.J, Q = l.Q, G = l.G;
  for (const ImputedEntries::Entry& e : s.phases.imputed.entries) {
    // The test of e.first comes before the subtraction, which therefore cannot wrap; adding first
    // and categories instead could overflow.
    if (e.row < 0 || e.row >= N || e.col < 0 || e.col >= J || e.categories < 0 ||
        e.first > s.phases.imputed.counts.size() ||
        n(e.categories) > s.phases.imputed.counts.size() - e.first) {
      return false;
    }
  }
  // Most arrays must match exactly; GamMat and the sig_MH and MHcount pair may be larger than the
  // layout needs. Some parts depend on progress: Z_mean must have its shape once sampling has
  // passed a sweep or the run is done, Jstore once selection has. The group precisions must be
  // absent under shared precisions and G × D otherwise.
  return D == l.D && s.GamMat.rows() >= l.OrdIndx && s.GamMat.cols() >= l.maxKord + 1 &&
         s.VarNums.size() == n(J) && arr(p.lambda, G, D, Q + 1) && arr(p.A, G, D, Q) &&
         arr(p.Mu, G, N, D) && mat(p.Y, N, J) && mat(p.Z, N, D) && mat(p.theta, N, Q) &&
         mat(p.theta_til, N, Q + 1) && p.Alloc.rows() == N && p.Alloc.cols() == G &&
         p.pi_vec.size() == n(G) && p.ind.size() == n(N) && p.ng.size() == n(G) &&
         p.inv_psi.size() == n(D) &&
         (c.precisions == Precisions::kShared ? p.group_inv_psi.rows() == 0
                                              : mat(p.group_inv_psi, G, D)) &&
         s.prs.alpha.size() == n(G) && mat(s.prs.invSig_lam, Q + 1, Q + 1) &&
         s.prs.mu_lam.size() == n(Q + 1) && mat(s.Iq, Q, Q) &&
         s.sig_MH.size() == s.MHcount.size() && s.sig_MH.size() >= n(l.nOrd) &&
         s.phases.sweep >= 0 &&
         (s.phases.phase != PhaseState::Phase::kSampling || s.phases.sweep == 0 ||
          mat(s.phases.Z_mean, N, D)) &&
         (s.phases.phase != PhaseState::Phase::kDone || mat(s.phases.Z_mean, N, D)) &&
         (s.phases.phase != PhaseState::Phase::kSelection || s.phases.sweep == 0 ||
          s.phases.Jstore.size() == n(c.Jequal)) &&
         (s.phases.batch_start.empty() || s.phases.batch_start.size() == s.MHcount.size());
}

// ---------------------------------------------------------------------------------------------
// Files

/// The whole of a file; false with errno set when it cannot be read.
bool ReadBytes(const fs::path& file, std::vector<std::uint8_t>& bytes) {
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  // On a failure part of the way through, the vector keeps what was read until then, so it is of
  // use only after a true result.
  bytes.clear();
  std::uint8_t piece[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
  }
  return true;
}

/// fsync of a file or folder by its name; false with errno set on failure.
bool SyncPath(const fs::path& path, bool folder) {
  // Syncing a folder makes the names in it durable, which syncing a file alone does not promise.
  // O_DIRECTORY makes the open fail when the path is not a folder.
  const FileDescriptor fd(
      ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

bool IsTempFile(const std::string& name) {
  // The checkpoint itself is in the set beside the temporary names, so WriteCheckpoint does not
  // list it among the outputs whose lengths it records.
  return name == kCheckpointFile || name == kCheckpointTemp || name == kZTemp || name == kZOld;
}

const char* PhaseName(PhaseState::Phase phase) {
  switch (phase) {
    case PhaseState::Phase::kBurnin:
      return "burn-in";
    case PhaseState::Phase::kSelection:
      return "selection";
    case PhaseState::Phase::kSampling:
      return "sampling";
    case PhaseState::Phase::kDone:
      break;
  }
  return "done";
}

}  // namespace

std::vector<InputChecksum> InputChecksums(const RunConfig& config) {
  std::vector<std::string> names = {"Y.txt",  "Z.txt",   "theta.txt", "InvPsi.txt",
                                    "pi.txt", "ind.txt", "ng.txt",    "lambda.txt"};
  // The thresholds file is required only when the configuration has at least one item between
  // CnsIndx and OrdIndx.
  if (config.OrdIndx > config.CnsIndx) names.emplace_back("Gamma.txt");
  std::vector<InputChecksum> sums;
  for (const std::string& name : names) {
    const fs::path file = InputFile(config, name);
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      StopRunF("Error: cannot read the input file %s: %s.\n", Str(file).c_str(),
               std::strerror(errno));
    }
    InputChecksum sum{name, 0, static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0))};
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        StopRunF("Error: cannot read the input file %s: %s.\n", Str(file).c_str(),
                 std::strerror(errno));
      }
      if (n == 0) break;
      // The CRC continues from the previous piece, so the result does not depend on how the reads
      // divide the file. An empty file ends with length 0 and the starting CRC.
      sum.crc = static_cast<std::uint32_t>(crc32(sum.crc, piece.data(), static_cast<uInt>(n)));
      sum.length += static_cast<std::uint64_t>(n);
    }
    sums.push_back(sum);
  }
  return sums;
}

namespace {

/// Writes the checkpoint through `w`: the head with a place for the body's length, the body, then
/// the checksum. The body's length is known only at its end: `place_length(offset, length)` puts
/// it at its offset in what was written, and the checksum of the head is joined to that of the
/// body, so that nothing is held back. False, with errno set, when a write fails.
template <typename PlaceLength>
bool WriteCheckpointBytes(ByteWriter& w, const RunConfig& config,
                          const std::vector<InputChecksum>& inputs,
                          const std::vector<OutputLength>& outputs, const RunState& state,
                          PlaceLength place_length) {
  w.Raw(kMagic.data(), kMagic.size());
  w.U32(kCheckpointVersion);
  const std::uint64_t length_at = w.Written();
  // Holds the place of the length. With a magic of 19 bytes and a version of 4, it stands at
  // offset 23 and the body begins at 31.
  w.U64(0);
  // The placeholder must not enter the sum, since its value changes later. This call also flushes
  // it, so it exists in the output before place_length overwrites it.
  w.StartChecksum();
  const std::uint64_t body_at = w.Written();
  WriteConfig(w, config);
  w.U64(inputs.size());
  for (const InputChecksum& in : inputs) {
    w.Text(in.name);
    w.U64(in.length);
    w.U32(in.crc);
  }
  w.U64(outputs.size());
  for (const OutputLength& out : outputs) {
    w.Text(out.name);
    w.U64(out.length);
  }
  WriteState(w, state);
  WriteTrailing(w, config, state);
  const std::uint64_t length = w.Written() - body_at;
  // Taking the checksum flushes the body, so a failed write shows in Failed() before the length is
  // put in place.
  const std::uint32_t body_crc = w.Checksum();
  if (w.Failed() || !place_length(length_at, length)) return false;

  std::array<std::uint8_t, sizeof(std::uint32_t) + sizeof(std::uint64_t)> head{};
  const std::uint32_t version = kCheckpointVersion;
  std::memcpy(head.data(), &version, sizeof version);
  std::memcpy(head.data() + sizeof version, &length, sizeof length);
  const uLong head_crc = crc32(crc32(0L, Z_NULL, 0), head.data(), head.size());
  // Joins the two sums into the CRC of version, length and body in a row, which is what the reader
  // computes as it goes. The operands must be in this order, with the length of the second part.
  w.U32(
      static_cast<std::uint32_t>(crc32_combine(head_crc, body_crc, static_cast<z_off_t>(length))));
  return w.Flush();
}

}  // namespace

std::vector<std::uint8_t> CheckpointBytes(const Checkpoint& checkpoint) {
  std::vector<std::uint8_t> bytes;
  ByteWriter w(bytes);
  WriteCheckpointBytes(w, checkpoint.config, checkpoint.inputs, checkpoint.outputs,
                       checkpoint.state, [&](std::uint64_t at, std::uint64_t length) {
                         // bytes.data() is asked for at this moment, because the vector may have
                         // moved while it grew.
                         std::memcpy(bytes.data() + at, &length, sizeof length);
                         return true;
                       });
  return bytes;
}

namespace {

/// The checkpoint that `r` reads, a file of `size` bytes. The body is read as it comes and its
/// checksum taken on the way, so that only the state it rebuilds is held; its faults are told
/// after the checksum, which names a damaged file first.
Checkpoint ReadCheckpointFrom(ByteReader& r, std::uint64_t size, const std::string& file) {
  constexpr std::size_t kHead = kMagic.size() + sizeof(std::uint32_t) + sizeof(std::uint64_t);
  // A file shorter than the magic gives a shorter string, which cannot be equal, so it is reported
  // as no checkpoint and not as a read error.
  std::string magic(std::min<std::uint64_t>(size, kMagic.size()), '\0');
  r.Raw(magic.data(), magic.size());
  if (magic != kMagic) {
    StopRunF("Error: %s is not a checkpoint of this program; nothing was changed.\n", file.c_str());
  }
  if (size < kHead) {
    StopRunF("Error: the checkpoint %s is damaged (cut short); nothing was changed.\n",
             file.c_str());
  }
  // Starts after the magic and takes in the version and the length, matching the sum that
  // WriteCheckpointBytes joins.
  r.StartChecksum();
  const std::uint32_t version = r.U32();
  const std::uint64_t length = r.U64();
  // The version is judged before the length and the checksum, because another version need not lay
  // out its file this way.
  if (version != kCheckpointVersion) {
    StopRunF(
        "Error: the checkpoint %s has format version %u; this program reads version %u. "
        "Continue the run with the program that started it, or start over with --overwrite; "
        "nothing was changed.\n",
        file.c_str(), version, kCheckpointVersion);
  }
  // The first test keeps the subtraction in the second from wrapping. A file of 1035 bytes has a
  // head of 31 and a checksum of 4, so its length field must say 1000.
  if (size - kHead < sizeof(std::uint32_t) || length != size - kHead - sizeof(std::uint32_t)) {
    StopRunF("Error: the checkpoint %s is damaged (%s); nothing was changed.\n", file.c_str(),
             length > size - kHead ? "cut short" : "its length is not the recorded one");
  }
  Checkpoint checkpoint;
  bool faulted = false;
  // Body reads now stop before the stored checksum, and AtEnd means the end of the body.
  r.Limit(kHead + length);
  try {
    checkpoint.config = ReadConfig(r);
    // The smallest entry is an empty name, 8 bytes for its length, with another 8 for the file's
    // length and 4 for its CRC.
    checkpoint.inputs.resize(r.Count(2 * sizeof(std::uint64_t) + sizeof(std::uint32_t)));
    for (InputChecksum& in : checkpoint.inputs) {
      in.name = r.Text();
      in.length = r.U64();
      in.crc = r.U32();
    }
    checkpoint.outputs.resize(r.Count(2 * sizeof(std::uint64_t)));
    for (OutputLength& out : checkpoint.outputs) {
      out.name = r.Text();
      out.length = r.U64();
    }
    checkpoint.state = ReadState(r);
    // Comes last because it reads up to the limit. ShapesAgree must wait for it, since the
    // precisions option decides which shape the group precisions need.
    ReadTrailing(r, checkpoint.config, checkpoint.state);
    faulted = !r.AtEnd() || !ShapesAgree(checkpoint.config, checkpoint.state);
  } catch (const BodyFault&) {
    faulted = true;
  }
  if (faulted) {
    checkpoint = Checkpoint{};
    // The checksum covers the whole body, so the rest has to be read even though its content is
    // already known not to fit.
    r.SkipToLimit();
  }
  // Taken before the stored value is read, which would otherwise become part of the sum.
  const std::uint32_t sum = r.Checksum();
  r.Limit(size);
  if (sum != r.U32()) {
    StopRunF(
        "Error: the checkpoint %s is damaged (its checksum does not match); nothing was "
        "changed.\n",
        file.c_str());
  }
  if (faulted) {
    StopRunF(
        "Error: the checkpoint %s is damaged (its content is not a run state); nothing was "
        "changed.\n",
        file.c_str());
  }
  return checkpoint;
}

}  // namespace

Checkpoint CheckpointFromBytes(std::span<const std::uint8_t> bytes, const std::string& file) {
  ByteReader r(bytes);
  return ReadCheckpointFrom(r, bytes.size(), file);
}

// The order is what protects a resumed run: sync each output file and note its length, write and
// sync the temporary file, close it, rename it over the old checkpoint, then sync the folder.
// Until the rename succeeds the previous checkpoint is still in its place.
bool WriteCheckpoint(const RunConfig& config, const std::vector<InputChecksum>& inputs,
                     const RunState& state, std::string& error) {
  const fs::path folder = config.output_dir;
  std::vector<OutputLength> outputs;
  // Every output file's length, once its text has reached the disk: the checkpoint never
  // records more than a crash leaves.
  for (const std::string& name : RunOutputFiles()) {
    if (IsTempFile(name)) continue;
    std::error_code ignored;
    const fs::path file = folder / name;
    if (!fs::is_regular_file(file, ignored)) continue;
    if (!SyncPath(file, false)) {
      error = Str(file) + ": " + std::strerror(errno);
      return false;
    }
    const auto size = fs::file_size(file, ignored);
    if (ignored) {
      error = Str(file) + ": " + ignored.message();
      return false;
    }
    outputs.push_back({name, static_cast<std::uint64_t>(size)});
  }
  const fs::path temp = folder / kCheckpointTemp;
  const fs::path target = folder / kCheckpointFile;
  const auto fail = [&](const fs::path& file) {
    error = Str(file) + ": " + std::strerror(errno);
    // Removing the temporary file may change errno, so the value that belongs to the failure is
    // put back.
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  };
  // O_TRUNC clears what an earlier, interrupted attempt may have left under this name.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(temp);
  ByteWriter w(fd.get());
  const auto place_length = [&](std::uint64_t at, std::uint64_t length) {
    // pwrite leaves the file position at the end of the body, so the checksum that follows is
    // appended there.
    const ssize_t n = ::pwrite(fd.get(), &length, sizeof length, static_cast<off_t>(at));
    if (n >= 0 && n != static_cast<ssize_t>(sizeof length)) errno = ENOSPC;
    return n == static_cast<ssize_t>(sizeof length);
  };
  if (!WriteCheckpointBytes(w, config, inputs, outputs, state, place_length)) return fail(temp);
  // Without this sync before the rename, a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(temp);
  if (!fd.Close()) return fail(temp);
  if (std::rename(temp.c_str(), target.c_str()) != 0) return fail(target);
  if (!SyncPath(folder, true)) {
    error = Str(folder) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

Checkpoint ReadCheckpoint(const fs::path& folder) {
  const fs::path file = folder / kCheckpointFile;
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    // A missing file has its own explanations below; other failures, such as a refused permission,
    // are reported with their reason.
    if (errno != ENOENT) {
      StopRunF("Error: cannot read the checkpoint %s: %s; nothing was changed.\n",
               Str(file).c_str(), std::strerror(errno));
    }
    std::error_code ignored;
    if (fs::exists(folder / "Z_mean.txt", ignored)) {
      StopRunF(
          "Error: the run in the output folder %s has finished (it holds Z_mean.txt and no "
          "checkpoint); there is nothing to resume.\n",
          Str(folder).c_str());
    }
    StopRunF(
        "Error: the output folder %s holds no checkpoint (%s) to resume from; start the run "
        "again (with --overwrite when the folder holds its files).\n",
        Str(folder).c_str(), kCheckpointFile);
  }
  try {
    ByteReader r(fd.get(), static_cast<std::uint64_t>(info.st_size));
    return ReadCheckpointFrom(r, static_cast<std::uint64_t>(info.st_size), Str(file));
  } catch (const ReadFault& fault) {
    StopRunF("Error: cannot read the checkpoint %s: %s; nothing was changed.\n", Str(file).c_str(),
             std::strerror(fault.error));
  } catch (const BodyFault&) {
    // The file grew shorter while it was read.
    StopRunF("Error: the checkpoint %s is damaged (cut short); nothing was changed.\n",
             Str(file).c_str());
  }
}

// Starts from the saved options and lets through the given ones that may change. An option of the
// chain that was given again with its old value passes, and one with a different value stops the
// run. The output folder comes from the new command, so the run goes on where the folder is now.
RunConfig ResumeConfig(const RunConfig& saved, const RunConfig& given) {
  RunConfig config = saved;
  config.output_dir = given.output_dir;
  config.resume = true;
  const std::map<std::string, std::string> was = ChainOptionValues(saved);
  const std::map<std::string, std::string> now = ChainOptionValues(given);
  std::vector<std::string> names;
  for (const OptionSpec& option : RunOptionTable()) {
    if (option.resume_may_change) names.push_back(std::string("--") + option.name);
  }
  std::string changeable;  // "--a, --b and --c"
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) changeable += k + 1 == names.size() ? " and " : ", ";
    changeable += names[k];
  }
  // Walks the options that were actually given, so a default of the new command cannot clash with
  // a saved value.
  for (const std::string& name : given.given) {
    if (MayChangeOnResume(name)) {
      for (const OptionSpec& option : RunOptionTable()) {
        if (option.name == name) CopyOption(config, given, option);
      }
      continue;
    }
    const auto it = was.find(name);
    if (it == was.end() || now.at(name) == it->second) continue;
    const std::string started =
        it->second.empty() ? "without --" + name : "with --" + name + " " + it->second;
    StopRunF(
        "Error: the run in the output folder %s was started %s; a continued run keeps the "
        "options that shape its chain, so --%s %s cannot be given (only %s may change).\n",
        Str(given.output_dir).c_str(), started.c_str(), name.c_str(), now.at(name).c_str(),
        changeable.c_str());
  }
  return config;
}

void CheckResumeInputs(const RunConfig& config, const std::vector<InputChecksum>& inputs) {
  const std::vector<InputChecksum> now = InputChecksums(config);
  for (const InputChecksum& was : inputs) {
    const auto it = std::find_if(now.begin(), now.end(),
                                 [&](const InputChecksum& c) { return c.name == was.name; });
    // The comparison starts from the recorded files, so one that is no longer among the expected
    // inputs is refused as well.
    if (it == now.end() || *it != was) {
      StopRunF(
          "Error: the input file %s is not the one the run in %s started from (its checksum "
          "differs); resume with the run's own input files, or start over with --overwrite.\n",
          Str(InputFile(config, was.name)).c_str(), Str(config.output_dir).c_str());
    }
  }
}

namespace {

/// The `name = value` lines of an options text, in their order; comments and blank lines aside.
std::vector<std::pair<std::string, std::string>> OptionLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first separator and keeps later ones in the value: "a = b = c" gives the name
    // "a" and the value "b = c".
    const std::size_t equals = line.find(" = ");
    if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
    lines.emplace_back(line.substr(0, equals), line.substr(equals + 3));
  }
  return lines;
}

}  // namespace

// Compares the checkpoint with the folder's RunOptions.txt, to catch a checkpoint that was put
// into the folder of another run. It is skipped when the checkpoint does not list that file.
void CheckResumeOptions(const fs::path& folder, const RunConfig& saved,
                        const std::vector<OutputLength>& outputs) {
  const bool recorded = std::any_of(outputs.begin(), outputs.end(), [](const OutputLength& o) {
    return o.name == "RunOptions.txt";
  });
  const fs::path file = folder / "RunOptions.txt";
  std::vector<std::uint8_t> bytes;
  // A file that is gone is named by RestoreOutputs.
  if (!recorded || !ReadBytes(file, bytes)) return;
  const std::vector<std::pair<std::string, std::string>> lines =
      OptionLines(std::string(bytes.begin(), bytes.end()));

  // What the file says of every option of the chain: RunOptionsText leaves the sampler options
  // out at their defaults and the seed out when the stream is not seeded.
  const std::map<std::string, std::string> checkpoint = ChainOptionValues(saved);
  const std::map<std::string, std::string> defaults = ChainOptionValues(RunConfig{});
  std::map<std::string, std::string> folder_values;
  for (const OptionSpec& option : RunOptionTable()) {
    const bool may_be_absent =
        option.recorded == Recorded::kUnlessDefault || option.recorded == Recorded::kWhenGiven;
    // A line that may be missing stands for the default, so the default is entered first and a
    // line in the file replaces it below.
    if (may_be_absent) folder_values[option.name] = defaults.at(option.name);
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : lines) {
    folder_values[name] = value;
    names.push_back(name);
  }
  // Adds the names the saved options would have written, so a line missing from the folder's file
  // is compared too. A name that occurs twice is merely checked twice.
  for (const auto& [name, value] : OptionLines(RunOptionsText(saved))) names.push_back(name);

  const auto shown = [](const std::map<std::string, std::string>& values, const std::string& name) {
    const auto it = values.find(name);
    if (it == values.end()) return std::string("absent");
    return it->second.empty() ? std::string("not given") : it->second;
  };
  for (const std::string& name : names) {
    if (MayChangeOnResume(name)) continue;
    const auto was = checkpoint.find(name);
    const auto now = folder_values.find(name);
    // A name unknown to either side also falls through to the message, where it is shown as
    // absent.
    if (was != checkpoint.end() && now != folder_values.end() && was->second == now->second) {
      continue;
    }
    StopRunF(
        "Error: the checkpoint %s is not that of the run recorded in %s: its %s is %s, the "
        "folder's is %s. Resume a run only from its own checkpoint, or start over with "
        "--overwrite; nothing was changed.\n",
        Str(folder / kCheckpointFile).c_str(), Str(file).c_str(), name.c_str(),
        shown(checkpoint, name).c_str(), shown(folder_values, name).c_str());
  }
}

// Works in two passes: the first only checks that the recorded files still have at least their
// recorded length, the second removes and cuts. A missing or short file therefore stops the run
// before this function has changed the folder.
void RestoreOutputs(const fs::path& folder, const std::vector<OutputLength>& outputs) {
  for (const OutputLength& out : outputs) {
    if (out.name == "ZNew.txt") continue;
    std::error_code error;
    const fs::path file = folder / out.name;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size < out.length) {
      StopRunF(
          "Error: the output file %s %s since the checkpoint was written (it held %llu bytes); "
          "the run cannot continue from it. Start over with --overwrite; nothing was changed.\n",
          Str(file).c_str(), error ? "is gone" : "was cut short",
          static_cast<unsigned long long>(out.length));
    }
  }
  for (const std::string& name : RunOutputFiles()) {
    if (name == kCheckpointFile) continue;
    const fs::path file = folder / name;
    const auto recorded = std::find_if(outputs.begin(), outputs.end(),
                                       [&](const OutputLength& o) { return o.name == name; });
    std::error_code error;
    if (recorded == outputs.end()) {
      // Does not follow links, so a link is removed itself, even a dangling one. A missing file
      // may be reported through error too, which is why it is cleared before the removal.
      const fs::file_status status = fs::symlink_status(file, error);
      error.clear();
      if (fs::exists(status) && !fs::is_directory(status)) fs::remove(file, error);
      if (error) {
        StopRunF("Error: cannot remove %s: %s.\n", Str(file).c_str(), error.message().c_str());
      }
    } else if (name != "ZNew.txt") {
      // Drops the text written after the checkpoint, which the continued run writes again: a file
      // recorded at 500 bytes that has grown to 800 is cut back to 500.
      fs::resize_file(file, recorded->length, error);
      if (error) {
        StopRunF("Error: cannot cut %s back to its length at the checkpoint: %s.\n",
                 Str(file).c_str(), error.message().c_str());
      }
    }
  }
}

void RemoveCheckpoint(const fs::path& folder) {
  const fs::path file = folder / kCheckpointFile;
  // A missing checkpoint is no failure here: a run without periodic checkpoints may never have
  // written one.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    StopRunF("Error: cannot remove the checkpoint %s of the finished run: %s.\n", Str(file).c_str(),
             std::strerror(errno));
  }
  SyncPath(folder, true);
}

std::string WhereTheRunIs(const RunConfig& config, const PhaseState& phases) {
  int total = 0;
  switch (phases.phase) {
    case PhaseState::Phase::kBurnin:
      total = config.Burnin;
      break;
    case PhaseState::Phase::kSelection:
      total = config.VarSelIter;
      break;
    case PhaseState::Phase::kSampling:
      total = config.MaxIter;
      break;
    case PhaseState::Phase::kDone:
      return "the end of the run, after the sampling phase";
  }
  // With phase kSampling, sweep 120 and MaxIter 1000 this reads "the sampling phase at sweep 120
  // of 1000".
  return std::string("the ") + PhaseName(phases.phase) + " phase at sweep " +
         std::to_string(phases.sweep) + " of " + std::to_string(total);
}

// ---------------------------------------------------------------------------------------------
// Signals

namespace {

// The handler and the sweep share this one value. volatile std::sig_atomic_t is the type that a
// handler may set in this way; zero means no signal has come.
volatile std::sig_atomic_t stop_signal = 0;

// The first signal is only noted, and Reached acts on it at the next boundary, because writing
// files or allocating memory is not allowed inside a handler. SIGINT followed by SIGTERM counts as
// a second signal too.
extern "C" void OnStopSignal(int signal) {
  if (stop_signal != 0) {
    // The second signal: end at once, as the signal's default does.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  stop_signal = signal;
}

BoundaryHook boundary_hook = nullptr;

}  // namespace

void SetBoundaryHook(BoundaryHook hook) {
  boundary_hook = hook;
}

void InstallStopHandlers() {
  stop_signal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // System calls that a signal interrupts are restarted where the system supports it, so a first
  // signal does not make ordinary file output fail.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int StopSignal() {
  return stop_signal;
}

SweepBoundary::SweepBoundary(const RunConfig& config, std::vector<InputChecksum> inputs)
    : config_(config), inputs_(std::move(inputs)), last_(std::chrono::steady_clock::now()) {}

void SweepBoundary::Reached(const RunState& state, bool phase_start,
                            const std::function<void()>& before_write) {
  const PhaseState& phases = state.phases;
  // Runs before the signal is looked at, so a signal raised inside the hook takes effect at this
  // same boundary.
  if (boundary_hook != nullptr) boundary_hook(PhaseName(phases.phase), phases.sweep);
  // Comes before the test of checkpoint_every, so an interrupted run writes a checkpoint even when
  // periodic ones are turned off. The exit status follows the shell's custom: SIGINT, number 2,
  // gives 130.
  if (const int signal = StopSignal()) {
    Write(state, before_write);
    throw RunInterrupted{128 + signal,
                         std::string(phases.phase == PhaseState::Phase::kDone ? "Interrupted at "
                                                                              : "Interrupted in ") +
                             WhereTheRunIs(config_, phases) + "; resume with --resume\n"};
  }
  if (config_.checkpoint_every <= 0.0) return;
  const auto now = std::chrono::steady_clock::now();
  // The start of a phase is written whatever the time since the last checkpoint.
  if (phase_start ||
      std::chrono::duration<double>(now - last_).count() >= config_.checkpoint_every) {
    Write(state, before_write);
    // Read again after the write, so the time the write took does not count towards the next
    // interval.
    last_ = std::chrono::steady_clock::now();
  }
}

void SweepBoundary::Write(const RunState& state, const std::function<void()>& before_write) {
  // Must run before WriteCheckpoint, which measures the output files: text that the callback sends
  // out is then included in the recorded lengths.
  if (before_write) before_write();
  std::string error;
  if (!WriteCheckpoint(config_, inputs_, state, error)) {
    Warning(stderr,
            "Warning: the checkpoint of %s could not be written (%s); the one before it, if any, "
            "stays.\n",
            WhereTheRunIs(config_, state.phases).c_str(), error.c_str());
  }
}

}  // namespace velmora
