// `korval lmm`: reads a long table (one observation per line, named columns), builds the
// fixed-effects design from the formula, puts the observations into the wide form the
// library's `fit` takes (one row per unit, one column per cell, a cell being a distinct
// combination of the group, the design row and the replicate within the unit; a covariate
// that varies by unit gives its values cells of their own, which the other units miss, so the
// design stays shared), fits, and writes the estimates with their standard errors. The fixed
// effects' covariance (X'V^-1 X)^-1 is summed once per missing-cell pattern, in closed form.
// The table is read once, each used field parsed once; rows are keyed by the bytes of their
// fields (ByteKeys) and each distinct key read once; the sufficient statistics of the wide
// form are formed once and every grouping fitted from them (fit_stats, fit_stats_fit).
#include "lmm.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "formula.h"
#include "output.h"
#include "table.h"
#include "work.h"

namespace korval_cli {

namespace {

using FitFn = void (*)(const double *, const std::int32_t *, const double *, const std::int32_t *,
                       const std::int32_t *, const std::int32_t *, const std::int32_t *, double *);
using StatsLengthFn = void (*)(const double *, const std::int32_t *, double *);
using StatsFn = void (*)(const double *, const std::int32_t *, const double *, double *);
using ConfintFn = void (*)(const double *, const std::int32_t *, const double *,
                           const std::int32_t *, const std::int32_t *, const std::int32_t *,
                           const double *, double *);

constexpr double kStatsTag = 1263686483.0;  // KORVAL_STATS_TAG

constexpr std::int64_t kFitColumns = 13;  // KORVAL_FIT_COLUMNS
constexpr std::int64_t kMaxCells = 4096;  // columns of the wide form

const char kLmmUsage[] =
    "usage: korval lmm --data FILE --formula 'y ~ x + (1 | unit) + (1 | unit:group)'\n"
    "                  [--reml | --ml] [--compare g1,g2,...] [--confint profile|wald]\n"
    "                  [--level L] [--index-col] [--threads N] [--out FILE]\n";

// KORVAL_LMM_PHASES=1: the time of each phase of the run on standard error, for benchmarks.
class Phases {
 public:
  Phases() : on_(std::getenv("KORVAL_LMM_PHASES") && *std::getenv("KORVAL_LMM_PHASES") == '1') {}
  void mark(const char *name) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "korval lmm: phase %s %.3f ms\n", name,
                 std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A number as R's as.character writes it, the name of its level in factor(x): 15 significant
// digits, trailing zeros dropped, fixed notation unless scientific is narrower ("0.3" for
// 0.1 + 0.2, "1e+05", "123456", "1e-04").
std::string r_number(double x) {
  if (x == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", x);
  const std::string e(buf);
  const std::size_t at = e.find('e');
  const int power = std::atoi(e.c_str() + at + 1);
  std::string digits;
  for (std::size_t i = 0; i < at; ++i)
    if (e[i] >= '0' && e[i] <= '9') digits += e[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nsig = int(digits.size()), neg = x < 0 ? 1 : 0;
  const int right = std::max(0, nsig - power - 1);
  const int fixed = neg + (power >= 0 ? power + 1 : 1) + (right ? right + 1 : 0);
  const int sci = neg + (nsig > 1 ? nsig + 1 : 1) + (std::abs(power) >= 100 ? 5 : 4);
  if (fixed <= sci)
    std::snprintf(buf, sizeof buf, "%.*f", right, x);
  else
    std::snprintf(buf, sizeof buf, "%.*e", nsig - 1, x);
  return buf;
}

// A field as quoted in a message: at most 80 bytes of it (UserError escapes the rest).
std::string cut(const std::string &s) { return excerpt(s.data(), s.data() + s.size()); }

// A field as read: missing (empty, NA, or a number that is NaN), a number, or text.
enum class Kind : unsigned char { kMissing, kNumber, kText };

constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A field's kind and, for a number, its value: what strtod reads of the whole field (the
// text with its doubled quotes made single). Plain decimals ([-]digits[.digits], at most 19
// digits whose integer is below 2^53, at most 22 after the point) are read here as that
// integer divided by a power of ten, both exact doubles, so one correctly rounded division:
// strtod's value. Everything else goes to strtod.
// Everything but plain decimals: NA, and what strtod reads (quotes made single).
__attribute__((noinline)) Kind classify_other(const char *b, const char *e, double *out) {
  if (e - b == 2 && b[0] == 'N' && b[1] == 'A') return Kind::kMissing;
  std::string s(b, e);
  if (std::memchr(b, '"', std::size_t(e - b)))
    for (std::size_t at = 0; (at = s.find("\"\"", at)) != std::string::npos; ++at) s.erase(at, 1);
  if (s.empty() || s == "NA") return Kind::kMissing;
  double x;
  if (!parse_real(s, &x)) return Kind::kText;
  *out = x;
  return std::isnan(x) ? Kind::kMissing : Kind::kNumber;
}

inline Kind classify(const char *b, const char *e, double *out) {
  if (b == e) return Kind::kMissing;
  const char *p = b;
  const bool neg = *p == '-';
  p += neg;
  std::uint64_t m = 0;
  int digits = 0, frac = 0;
  while (p < e && unsigned(*p - '0') < 10) m = m * 10 + unsigned(*p++ - '0'), ++digits;
  if (p < e && *p == '.')
    for (++p; p < e && unsigned(*p - '0') < 10; ++p) m = m * 10 + unsigned(*p - '0'), ++digits, ++frac;
  if (p == e && digits > 0 && digits <= 19 && m <= (std::uint64_t(1) << 53) && frac <= 22) {
    double x = double(m);
    if (frac) x /= kPow10[frac];
    *out = neg ? -x : x;
    return Kind::kNumber;
  }
  return classify_other(b, e, out);
}

// A field's text as read_text gives it: doubled quotes made single.
std::string field_text(const RowReader::Field &f) {
  std::string s(f.begin, f.end);
  for (std::size_t at = 0; (at = s.find("\"\"", at)) != std::string::npos; ++at) s.erase(at, 1);
  return s;
}

// A used column of the long table: per row its number (NaN for a missing field or text),
// and, for a column holding text, every field's text.
struct Column {
  std::string name;
  std::vector<double> x;
  std::vector<std::string> text;                    // per row, when !numeric
  bool numeric = true;                              // every present field a number
  std::int64_t first_text = -1, first_number = -1;  // rows
};

// Treatment contrasts: the levels of a factor over the kept rows, in sorted order (numbers by
// value, text by its bytes), and each row's level.
struct Factor {
  std::vector<std::string> levels;
  std::vector<int> code;  // per kept row, 0-based
};

// The bits of a number as a key: 0 and -0 are one value.
inline std::uint64_t key_of(double x) {
  std::uint64_t b;
  const double v = x == 0 ? 0.0 : x;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Numbers 0, 1, 2, ... for keys in order of first appearance: an open-addressing hash table.
class Interner {
 public:
  // The number of `key`, a new one when it is new.
  std::int64_t of(std::uint64_t key) {
    if (2 * (count_ + 1) > std::int64_t(slots_.size())) grow();
    std::size_t at = mix(key) & mask_;
    for (;;) {
      Slot &s = slots_[at];
      if (s.id < 0) {
        s = {key, count_};
        return count_++;
      }
      if (s.key == key) return s.id;
      at = (at + 1) & mask_;
    }
  }
  std::int64_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t key;
    std::int64_t id;
  };
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()), Slot{0, -1});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot &s : old)
      if (s.id >= 0) {
        std::size_t at = mix(s.key) & mask_;
        while (slots_[at].id >= 0) at = (at + 1) & mask_;
        slots_[at] = s;
      }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::int64_t count_ = 0;
};

// Numbers for rows by the bytes of some of their fields, in order of first appearance: runs
// of adjacent columns (first and last), each taken with the byte before and after it (a
// separator, a quote or the line's end), so that rows of the same bytes have the same fields.
// Each distinct key keeps its first row and where its runs lie in the reader's buffer.
class ByteKeys {
 public:
  // A row's key is first compared with the key that followed the row before's key the last
  // time (rows tend to come in the same order unit after unit), and with `runs_of_rows` with
  // the row before's (the rows of a unit usually follow each other); then looked up.
  ByteKeys(const RowReader &reader, std::vector<std::pair<std::int64_t, std::int64_t>> runs,
           bool runs_of_rows = false)
      : reader_(reader), runs_(std::move(runs)), slots_(64, {0, -1}), repeat_(runs_of_rows) {}

  std::int64_t of(const RowReader::Field *row, std::int64_t r) {
    const char *const base = reader_.data();  // the buffer may have grown
    const char *const limit = base + reader_.data_size();
    if (last_ >= 0) {
      if (repeat_ && same_as(row, last_, base, limit)) return last_;
      const std::int64_t guess = next_[std::size_t(last_)];
      if (guess >= 0 && same_as(row, guess, base, limit)) return last_ = guess;
    }
    const std::int64_t id = find(row, r, base, limit);
    if (last_ >= 0) next_[std::size_t(last_)] = id;
    return last_ = id;
  }
  std::int64_t size() const { return std::int64_t(first_.size()); }
  std::int64_t first_row(std::int64_t id) const { return first_[std::size_t(id)]; }

 private:
  // Whether the row's runs hold the bytes of key `id`'s.
  bool same_as(const RowReader::Field *row, std::int64_t id, const char *base,
               const char *limit) const {
    const std::size_t nruns = runs_.size();
    const std::size_t *rep = spans_.data() + std::size_t(id) * 2 * nruns;
    for (std::size_t k = 0; k < nruns; ++k) {
      const char *b = row[runs_[k].first].begin - 1, *e = row[runs_[k].second].end + 1;
      const std::size_t len = rep[2 * k + 1];
      if (std::size_t(e - b) != len ||
          !(len <= 8 ? word(b, len, limit) == word(base + rep[2 * k], len, limit)
                     : std::memcmp(b, base + rep[2 * k], len) == 0))
        return false;
    }
    return true;
  }

  std::int64_t find(const RowReader::Field *row, std::int64_t r, const char *base,
                    const char *limit) {
    std::uint64_t h = 0x243F6A8885A308D3ull;
    for (const auto &run : runs_) {
      const char *b = row[run.first].begin - 1, *e = row[run.second].end + 1;
      std::size_t len = std::size_t(e - b);
      h = (h ^ len) * 0x9E3779B97F4A7C15ull;
      for (; len > 0; b += 8, len -= std::min<std::size_t>(len, 8)) {
        h = (h ^ word(b, std::min<std::size_t>(len, 8), limit)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
      }
    }
    std::size_t mask = slots_.size() - 1, at = mix(h) & mask;
    for (;; at = (at + 1) & mask) {
      const auto &slot = slots_[at];
      if (slot.second < 0) break;
      if (slot.first == h && same_as(row, slot.second, base, limit)) return slot.second;
    }
    const std::int64_t id = std::int64_t(first_.size());
    slots_[at] = {h, id};
    first_.push_back(r);
    next_.push_back(-1);
    for (const auto &run : runs_) {
      const char *b = row[run.first].begin - 1, *e = row[run.second].end + 1;
      spans_.push_back(std::size_t(b - base));
      spans_.push_back(std::size_t(e - b));
    }
    if (2 * first_.size() > slots_.size()) grow();
    return id;
  }

  // The bytes [b, b + len) as one word, zeros after them, for len <= 8: one load where eight
  // bytes are readable from b, else byte by byte.
  static std::uint64_t word(const char *b, std::size_t len, const char *limit) {
    std::uint64_t w = 0;
    if (limit - b >= 8) {
      std::memcpy(&w, b, 8);
      if (len < 8) w &= (std::uint64_t(1) << (8 * len)) - 1;
    } else {
      for (std::size_t i = 0; i < len; ++i)
        w |= std::uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
    }
    return w;
  }
  void grow() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> old(2 * slots_.size(), {0, -1});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const auto &slot : old)
      if (slot.second >= 0) {
        std::size_t to = mix(slot.first) & mask;
        while (slots_[to].second >= 0) to = (to + 1) & mask;
        slots_[to] = slot;
      }
  }
  const RowReader &reader_;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs_;
  std::vector<std::pair<std::uint64_t, std::int64_t>> slots_;  // hash, key
  std::vector<std::int64_t> first_, next_;
  std::vector<std::size_t> spans_;  // per key, per run: offset and length in the buffer
  bool repeat_;
  std::int64_t last_ = -1;
};

// The inverse of the symmetric positive-definite p x p matrix S (row-major) by Cholesky;
// false when it is not positive definite.
bool invert_spd(std::vector<double> S, std::int64_t p, std::vector<double> *inv) {
  std::vector<double> L(static_cast<std::size_t>(p * p), 0.0);
  for (std::int64_t j = 0; j < p; ++j) {
    double d = S[std::size_t(j * p + j)];
    for (std::int64_t k = 0; k < j; ++k) d -= L[std::size_t(j * p + k)] * L[std::size_t(j * p + k)];
    if (!(d > 0)) return false;
    L[std::size_t(j * p + j)] = std::sqrt(d);
    for (std::int64_t i = j + 1; i < p; ++i) {
      double e = S[std::size_t(i * p + j)];
      for (std::int64_t k = 0; k < j; ++k)
        e -= L[std::size_t(i * p + k)] * L[std::size_t(j * p + k)];
      L[std::size_t(i * p + j)] = e / L[std::size_t(j * p + j)];
    }
  }
  inv->assign(std::size_t(p * p), 0.0);
  for (std::int64_t c = 0; c < p; ++c) {
    std::vector<double> x(static_cast<std::size_t>(p), 0.0);
    for (std::int64_t i = 0; i < p; ++i) {  // L y = e_c
      double e = i == c ? 1.0 : 0.0;
      for (std::int64_t k = 0; k < i; ++k) e -= L[std::size_t(i * p + k)] * x[std::size_t(k)];
      x[std::size_t(i)] = e / L[std::size_t(i * p + i)];
    }
    for (std::int64_t i = p - 1; i >= 0; --i) {  // L' x = y
      double e = x[std::size_t(i)];
      for (std::int64_t k = i + 1; k < p; ++k) e -= L[std::size_t(k * p + i)] * x[std::size_t(k)];
      x[std::size_t(i)] = e / L[std::size_t(i * p + i)];
    }
    for (std::int64_t i = 0; i < p; ++i) (*inv)[std::size_t(i * p + c)] = x[std::size_t(i)];
  }
  return true;
}

// X'V^-1 X summed over the units, V = s I + B J + A Z Z' over a unit's observed cells, once
// per missing-cell pattern: with D = s I + A Z Z' (a block s I + A 11' per group, s for an
// ungrouped cell) and u = D^-1 1, X'V^-1 X = X'D^-1 X - B (X'u)(X'u)' / (1 + B 1'u), and
// X'D^-1 X = (X'X - sum_g A/(s + k_g A) (X_g'1)(X_g'1)') / s. The patterns and their units
// are the statistics' records (set, as fit_stats writes it), summed in the order of the
// patterns as vectors of bools.
std::vector<double> information(const std::vector<double> &set, std::int64_t n,
                                const std::vector<double> &F, std::int64_t p,
                                const std::vector<std::int32_t> &lab, double s, double A,
                                double B) {
  std::map<std::vector<bool>, std::int64_t> patterns;
  std::size_t rec = std::size_t(8 + n);
  for (double e = 0; e < set[5]; ++e) {
    std::vector<bool> obs(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k)
      obs[std::size_t(k)] = (std::uint64_t(set[rec + 3 + std::size_t(k / 32)]) >> (k % 32)) & 1;
    patterns[obs] += std::int64_t(set[rec + 1]);
    rec += std::size_t(set[rec]);
  }
  std::vector<double> S(static_cast<std::size_t>(p * p), 0.0);
  for (const auto &pat : patterns) {
    std::vector<std::int64_t> cells;
    for (std::int64_t k = 0; k < n; ++k)
      if (pat.first[std::size_t(k)]) cells.push_back(k);
    if (cells.empty()) continue;
    std::map<std::int32_t, std::vector<std::int64_t>> groups;
    for (std::int64_t k : cells)
      if (lab[std::size_t(k)] > 0) groups[lab[std::size_t(k)]].push_back(k);
    const auto x = [&](std::int64_t k, std::int64_t c) { return F[std::size_t(k + c * n)]; };
    std::vector<double> P(static_cast<std::size_t>(p * p), 0.0), w(std::size_t(p), 0.0);
    double t = 0;
    for (std::int64_t k : cells)
      for (std::int64_t a = 0; a < p; ++a)
        for (std::int64_t b = 0; b < p; ++b) P[std::size_t(a * p + b)] += x(k, a) * x(k, b);
    std::vector<double> u(static_cast<std::size_t>(n), 1.0 / s);
    for (const auto &g : groups) {
      const double kg = double(g.second.size()), cg = A / (s + kg * A);
      std::vector<double> sum(static_cast<std::size_t>(p), 0.0);
      for (std::int64_t k : g.second) {
        u[std::size_t(k)] = 1.0 / (s + kg * A);
        for (std::int64_t a = 0; a < p; ++a) sum[std::size_t(a)] += x(k, a);
      }
      for (std::int64_t a = 0; a < p; ++a)
        for (std::int64_t b = 0; b < p; ++b)
          P[std::size_t(a * p + b)] -= cg * sum[std::size_t(a)] * sum[std::size_t(b)];
    }
    for (std::int64_t k : cells) {
      t += u[std::size_t(k)];
      for (std::int64_t a = 0; a < p; ++a) w[std::size_t(a)] += x(k, a) * u[std::size_t(k)];
    }
    const double m = double(pat.second), h = B / (1.0 + B * t);
    for (std::int64_t a = 0; a < p; ++a)
      for (std::int64_t b = 0; b < p; ++b)
        S[std::size_t(a * p + b)] +=
            m * (P[std::size_t(a * p + b)] / s - h * w[std::size_t(a)] * w[std::size_t(b)]);
  }
  return S;
}

// The first column of X (rows x p, X(i, c) its elements) that is a linear combination of
// those before it, by modified Gram-Schmidt with a relative tolerance of 1e-7 (as R's qr());
// -1 if none.
template <typename Matrix>
std::int64_t dependent_column(const Matrix &X, std::int64_t rows, std::int64_t p) {
  // An orthonormal column whose elements are all one value is held as that value alone (the
  // intercept's): the same arithmetic, without its table.
  std::vector<std::vector<double>> q;
  for (std::int64_t c = 0; c < p; ++c) {
    std::vector<double> v(static_cast<std::size_t>(rows));
    double norm0 = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
      v[std::size_t(i)] = X(i, c);
      norm0 += v[std::size_t(i)] * v[std::size_t(i)];
    }
    for (const std::vector<double> &e : q) {
      double d = 0;
      if (e.size() == 1) {
        for (std::int64_t i = 0; i < rows; ++i) d += e[0] * v[std::size_t(i)];
        for (std::int64_t i = 0; i < rows; ++i) v[std::size_t(i)] -= d * e[0];
      } else {
        for (std::int64_t i = 0; i < rows; ++i) d += e[std::size_t(i)] * v[std::size_t(i)];
        for (std::int64_t i = 0; i < rows; ++i) v[std::size_t(i)] -= d * e[std::size_t(i)];
      }
    }
    double norm = 0;
    for (double e : v) norm += e * e;
    if (norm0 == 0 || std::sqrt(norm) <= 1e-7 * std::sqrt(norm0)) return c;
    for (double &e : v) e /= std::sqrt(norm);
    if (rows > 1 && std::all_of(v.begin(), v.end(), [&](double e) { return e == v[0]; })) {
      v.resize(1);
      v.shrink_to_fit();
    }
    q.push_back(std::move(v));
  }
  return -1;
}

// The standard normal quantile, by bisection on erfc (to the last bits of a double).
double normal_quantile(double q) {
  double a = -40.0, b = 40.0;
  for (int it = 0; it < 200 && b - a > 0.0; ++it) {
    const double x = 0.5 * (a + b);
    if (x == a || x == b) break;
    (0.5 * std::erfc(-x / std::sqrt(2.0)) < q ? a : b) = x;
  }
  return 0.5 * (a + b);
}

// The library's profile intervals (fit_stats_confint on the wide form's statistics), each end
// one call on the workers (the library computes each alone: the bits of one call): the fixed
// effects' ends at 0..p-1, then those of s, A, B as variances (the squares of the SDs' ends).
void profile_ends(const Library &lib, const std::vector<double> &set, std::int64_t n,
                  const std::vector<double> &F, std::int64_t p,
                  const std::vector<std::int32_t> &labels, double level, int threads,
                  std::vector<double> *lo, std::vector<double> *hi) {
  const auto ci_fn =
      reinterpret_cast<ConfintFn>(lib.routine("fit_stats_confint", "korval lmm --confint"));
  const std::int32_t one = 1;
  std::int32_t G = 0;
  for (std::int32_t l : labels) G = std::max(G, l);
  const int count = int(2 * (3 + p));
  std::vector<double> out(static_cast<std::size_t>(count));
  static const double no_design = 0.0;
  Workers workers(std::min(threads, count));
  workers.run(count, [&](int e) {
    const std::int32_t dims[4] = {std::int32_t(n), std::int32_t(p), e, 1};
    ci_fn(set.data(), dims, p ? F.data() : &no_design, labels.data(), &one, &G, &level,
          out.data() + e);
  });
  for (std::int64_t c = 0; c < p; ++c) {
    (*lo)[std::size_t(c)] = out[std::size_t(2 * (3 + c))];
    (*hi)[std::size_t(c)] = out[std::size_t(2 * (3 + c) + 1)];
  }
  for (std::size_t c = 0; c < 3; ++c) {
    const double l = out[2 * c], h = out[2 * c + 1];
    (*lo)[std::size_t(p) + c] = l * l;
    (*hi)[std::size_t(p) + c] = h * h;
  }
}

}  // namespace

const char kLmmHelp[] =
    "  korval lmm --data FILE --formula 'y ~ x + (1 | unit) + (1 | unit:group)'\n"
    "             [--reml | --ml] [--compare g1,g2,...] [--confint profile|wald] [--level L]\n"
    "\n"
    "    The linear mixed model y ~ fixed + (1 | unit) + (1 | unit:group) (also\n"
    "    (1 | unit/group), or without the second term) on a long table, one observation per\n"
    "    line, fitted by the library's fit as lme4's lmer fits it: REML by default, --ml for\n"
    "    maximum likelihood. The fixed part takes R's terms: 1, 0 or -1, numeric covariates,\n"
    "    factors (a column holding any non-number; factor(x) for a numeric one), a:b and\n"
    "    a*b, with treatment contrasts against the first level in sorted order (numbers by\n"
    "    value, text by its bytes) and R's coefficient names ((Intercept), VarietyVictory,\n"
    "    factor(nitro)0.2). The table: columns term,estimate,se,t; one line per fixed\n"
    "    effect, then var(unit:group) (with a group), var(unit), var(Residual) with their\n"
    "    standard errors, then logLik (the REML criterion's log-likelihood with --reml),\n"
    "    AIC, BIC, nobs, npar, converged, iterations, REML (1 or 0); se and t are empty\n"
    "    where they mean nothing.\n"
    "\n"
    "    --data FILE          CSV with a header naming the columns ('-': standard input);\n"
    "                         NA, nan and empty fields are missing: a line missing the\n"
    "                         response, a variable of the formula, the unit, the group or\n"
    "                         a column of --compare is left out, and the count printed on\n"
    "                         standard error\n"
    "    --formula TEXT       the model; a random term outside the family is an error\n"
    "    --reml, --ml         the criterion (default --reml; with --compare, --ml)\n"
    "    --compare g1,g2,...  with a formula carrying (1 | unit) only: each candidate\n"
    "                         grouping (a column, or a:b for the combinations of columns),\n"
    "                         and the model without one, fitted in one run; the table has\n"
    "                         columns grouping,logLik,npar,AIC,BIC,delta_AIC,delta_BIC,\n"
    "                         weight,chisq,p,converged, best AIC first, 'chisq' and 'p'\n"
    "                         the likelihood-ratio test against (none) on 1 df; a\n"
    "                         candidate that did not converge comes last, unranked\n"
    "    --confint profile|wald  adds columns lower,upper to the table: lme4's\n"
    "                         profile-likelihood intervals (its confint(method = \"profile\"),\n"
    "                         the model refitted by ML as lme4 profiles it; a variance's\n"
    "                         ends are the squares of its SD's, 0 where the profile stays\n"
    "                         above the cut-off down to 0; empty where it does not reach\n"
    "                         it) or Wald intervals from the standard errors\n"
    "    --level L            the intervals' level, strictly between 0 and 1 (default 0.95)\n"
    "    --index-col, --threads N, --out FILE  as for every command (korval --help)\n"
    "\n"
    "    The cells of the wide form are the distinct combinations of the group (and the\n"
    "    candidate groupings), the design row and the replicate within the unit: at most\n"
    "    4096, so a covariate that varies continuously by observation does not fit.\n";

int run_lmm(int argc, char **argv) {
  const Options o =
      parse_options("lmm", kLmmUsage, argc, argv,
                    {"data", "formula", "compare", "confint", "level"}, {"reml", "ml"});
  if (o.has("help")) {
    print(std::string("korval lmm: lme4's linear mixed models of the family korval fits, on "
                      "a long table.\n\n") +
          kLmmHelp + "\nThe input format, --out and the exit status: korval --help.\n");
    return 0;
  }
  const std::string &data_path = o.need("data");
  const Formula f = parse_formula(o.need("formula"));
  if (o.has("reml") && o.has("ml")) throw o.error("give at most one of --reml and --ml");
  if (o.has("no-header"))
    throw o.error("--no-header: the long table needs a header naming its columns");
  const bool compare = o.has("compare");
  const std::string confint = o.has("confint") ? o.get("confint") : std::string();
  if (o.has("confint") && confint != "profile" && confint != "wald")
    throw o.error("--confint: 'profile' or 'wald', not '" + cut(confint) + "'");
  if (o.has("confint") && compare)
    throw o.error("--confint: not with --compare, which ranks groupings; fit the one chosen");
  double level = 0.95;
  if (o.has("level")) {
    if (!o.has("confint")) throw o.error("--level: the level of --confint, which is not given");
    if (!parse_real(o.get("level"), &level) || !(level > 0.0 && level < 1.0))
      throw o.error("--level: a number strictly between 0 and 1, not '" + cut(o.get("level")) +
                    "'");
  }
  const bool reml = compare ? o.has("reml") : !o.has("ml");
  // The candidates: names of columns, or a:b.
  std::vector<std::string> candidates;
  std::vector<std::vector<std::string>> candidate_cols;
  if (compare) {
    if (!f.group.empty())
      throw o.error("--compare: the formula carries (1 | " + f.unit + ":" + f.group +
                    "); give (1 | " + f.unit + ") only, and the candidates in --compare");
    const std::string &list = o.get("compare");
    std::size_t at = 0;
    for (;;) {
      const std::size_t comma = list.find(',', at);
      std::string name =
          list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      if (name.empty()) throw o.error("--compare: an empty name in '" + list + "'");
      std::vector<std::string> cols;
      std::size_t b = 0;
      for (;;) {
        const std::size_t colon = name.find(':', b);
        const std::string c =
            name.substr(b, colon == std::string::npos ? std::string::npos : colon - b);
        if (c.empty()) throw o.error("--compare: an empty column name in '" + name + "'");
        if (c == f.unit)
          throw o.error("--compare: the candidate '" + name + "' holds the unit '" + f.unit +
                        "' itself; a candidate groups the cells within a unit");
        cols.push_back(c);
        if (colon == std::string::npos) break;
        b = colon + 1;
      }
      if (std::find(candidates.begin(), candidates.end(), name) != candidates.end())
        throw o.error("--compare: the candidate '" + name + "' is given twice");
      candidates.push_back(name);
      candidate_cols.push_back(cols);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  const int threads = thread_count(o);
  Output out(o.has("out") ? o.get("out") : std::string(), {data_path});
  Phases phases;
  // Freed memory kept for the next table rather than returned to the system: a page the
  // process touches again costs nothing, a new one about a microsecond.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const Library lib;
  const auto stats_length =
      reinterpret_cast<StatsLengthFn>(lib.routine("fit_stats_length", "korval lmm"));
  const auto stats = reinterpret_cast<StatsFn>(lib.routine("fit_stats", "korval lmm"));
  const auto stats_fit = reinterpret_cast<FitFn>(lib.routine("fit_stats_fit", "korval lmm"));

  phases.mark("library");
  // The table, read once: its lines kept, the used columns' numbers parsed as they come, the
  // text of a column that holds any taken from the kept lines afterwards.
  ReadOptions read = data_options(o);
  read.header = Header::kYes;
  read.keep = true;
  RowReader reader(data_path, Cells::kText, read);
  const std::vector<std::string> &names = reader.names();
  for (std::size_t c = 0; c < names.size(); ++c) {
    double x;
    if (parse_real(names[c], &x))
      throw located(reader.path(), reader.header_line(), std::int64_t(c) + 1 + reader.has_index(),
                    "no header: the first line holds the number '" + cut(names[c]) +
                        "'; the long table needs a header naming its columns");
  }
  std::vector<std::string> wanted = {f.response};
  for (const Variable &v : f.variables) wanted.push_back(v.column);
  wanted.push_back(f.unit);
  if (!f.group.empty()) wanted.push_back(f.group);
  std::vector<std::string> used;
  for (const std::string &w : wanted)
    if (std::find(used.begin(), used.end(), w) == used.end()) used.push_back(w);
  for (const auto &cs : candidate_cols)
    for (const std::string &w : cs)
      if (std::find(used.begin(), used.end(), w) == used.end()) used.push_back(w);
  std::vector<std::int64_t> where;  // the table column of each used one
  for (const std::string &w : used) {
    const auto it = std::find(names.begin(), names.end(), w);
    if (it == names.end()) {
      std::string all;
      for (const std::string &n : names) all += (all.empty() ? "" : ", ") + n;
      throw UserError(reader.path() + ": no column '" + w +
                      "' (named in the formula or --compare); its columns are " + all);
    }
    if (std::find(it + 1, names.end(), w) != names.end())
      throw located(reader.path(), reader.header_line(),
                    std::int64_t(std::find(it + 1, names.end(), w) - names.begin()) + 1,
                    "two columns are named '" + w + "'");
    where.push_back(std::int64_t(it - names.begin()));
  }
  phases.mark("header");
  // The columns of the formula keep their numbers per row; a column named only in --compare
  // keeps none: it enters the wide form only through the keys below.
  std::map<std::string, Column> cols;
  for (const std::string &u : used) cols[u].name = u;
  std::vector<Column *> used_col;
  std::vector<char> stored(used.size());
  for (std::size_t j = 0; j < used.size(); ++j) {
    used_col.push_back(&cols[used[j]]);
    // The response and the variables of the formula.
    stored[j] = used[j] == f.response ||
                std::any_of(f.variables.begin(), f.variables.end(),
                            [&](const Variable &v) { return v.column == used[j]; });
  }
  // A row's key: the bytes of the fields that make its cell (the variables of the formula,
  // the group and the candidates), run by run of adjacent columns, each with the byte before
  // and after it (a separator, a quote or the line's end). Rows of the same bytes have the
  // same fields, so the same cell key; each distinct one is then read from its first row.
  std::vector<std::string> key_names;
  for (const Variable &v : f.variables) key_names.push_back(v.column);
  if (!f.group.empty()) key_names.push_back(f.group);
  for (const auto &cs : candidate_cols) key_names.insert(key_names.end(), cs.begin(), cs.end());
  std::vector<std::int64_t> key_cols;
  for (std::size_t j = 0; j < used.size(); ++j)
    if (std::find(key_names.begin(), key_names.end(), used[j]) != key_names.end())
      key_cols.push_back(where[j]);
  std::sort(key_cols.begin(), key_cols.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // first and last column
  for (std::int64_t c : key_cols)
    if (!runs.empty() && runs.back().second + 1 == c)
      runs.back().second = c;
    else
      runs.push_back({c, c});
  ByteKeys cell_keys(reader, runs);
  // And a row's unit, by its field's bytes.
  const std::int64_t unit_at =
      where[std::size_t(std::find(used.begin(), used.end(), f.unit) - used.begin())];
  ByteKeys unit_keys(reader, {{unit_at, unit_at}}, true);
  // Rows as the file's size allows at most (a row takes at least a byte per field): the
  // per-row tables are reserved once, and only what is written is ever touched.
  const std::size_t most =
      reader.size_hint() / std::size_t(std::max<std::int64_t>(reader.cols(), 1)) + 1;
  std::vector<std::size_t> offsets;     // of each row's line
  std::vector<std::int32_t> row_key;    // per row, the cell's byte key of a complete row, else -1
  std::vector<std::int32_t> row_unit;   // and its unit's
  offsets.reserve(most);
  row_key.reserve(most);
  row_unit.reserve(most);
  for (std::size_t j = 0; j < used.size(); ++j)
    if (stored[j]) used_col[j]->x.reserve(most);
  const std::size_t nused = used.size();
  for (const RowReader::Field *row; (row = reader.next_fields()) != nullptr;) {
    const std::int64_t r = std::int64_t(offsets.size());
    if (r == kMaxCount)
      throw located(reader.path(), reader.line(), 1,
                    "more than 2147483647 rows: the wide form takes at most 2^31 - 1 "
                    "observations");
    bool ok = true;
    for (std::size_t j = 0; j < nused; ++j) {
      Column &c = *used_col[j];
      const RowReader::Field &fd = row[where[j]];
      double x = NAN;
      const Kind k = classify(fd.begin, fd.end, &x);
      if (k == Kind::kText) {
        x = NAN;
        if (c.first_text < 0) c.first_text = r;
      } else if (k == Kind::kNumber && c.first_number < 0) {
        c.first_number = r;
      }
      ok = ok && k != Kind::kMissing;
      if (stored[j]) c.x.push_back(x);
    }
    offsets.push_back(reader.line_offset());
    row_key.push_back(ok ? std::int32_t(cell_keys.of(row, r)) : -1);
    row_unit.push_back(ok ? std::int32_t(unit_keys.of(row, r)) : -1);
  }
  const std::int64_t total = std::int64_t(offsets.size());
  phases.mark("rows");
  for (Column *c : used_col) c->numeric = c->first_text < 0;
  {
    std::vector<Column *> texts;
    std::vector<std::int64_t> texts_at;
    for (std::size_t j = 0; j < nused; ++j)
      if (stored[j] && !used_col[j]->numeric)
        texts.push_back(used_col[j]), texts_at.push_back(where[j]);
    std::vector<RowReader::Field> fields;
    for (Column *c : texts) c->text.resize(std::size_t(total));
    if (!texts.empty())
      for (std::int64_t r = 0; r < total; ++r) {
        reader.fields_at(offsets[std::size_t(r)], &fields);
        for (std::size_t t = 0; t < texts.size(); ++t)
          texts[t]->text[std::size_t(r)] = field_text(fields[std::size_t(texts_at[t])]);
      }
  }
  const auto at = [&](const Column &c, std::int64_t row, const std::string &what) {
    return located(reader.path(), reader.line_at(offsets[std::size_t(row)]),
                   where[std::size_t(std::find(used.begin(), used.end(), c.name) - used.begin())] +
                       1 + reader.has_index(),
                   what);
  };

  phases.mark("text");
  // The complete rows.
  std::vector<std::int64_t> kept;
  kept.reserve(std::size_t(total));
  for (std::int64_t r = 0; r < total; ++r)
    if (row_key[std::size_t(r)] >= 0) kept.push_back(r);
  const std::int64_t nobs = std::int64_t(kept.size());
  if (total - nobs > 0)
    std::fprintf(stderr, "korval lmm: %lld of %lld rows left out for a missing value\n",
                 static_cast<long long>(total - nobs), static_cast<long long>(total));
  if (nobs == 0)
    throw UserError(reader.path() +
                    ": no complete observation (response, variables of the "
                    "formula, unit and groups all present) in its " +
                    std::to_string(total) + " rows");

  // The response and the fixed-effects design, row by kept row (a NaN in a kept row is text).
  Column &yc = cols[f.response];
  for (std::int64_t r : kept) {
    const double v = yc.x[std::size_t(r)];
    if (std::isnan(v))
      throw at(yc, r,
               "the response '" + yc.name + "' must be a number, not '" +
                   cut(yc.text[std::size_t(r)]) + "'");
    if (!std::isfinite(v))
      throw at(yc, r, "the response '" + yc.name + "' must be finite, not " + number(v));
  }
  // The response of the kept rows: the column itself when every row is kept and no variable
  // of the formula reads it.
  std::vector<double> y;
  if (nobs == total && std::none_of(f.variables.begin(), f.variables.end(),
                                    [&](const Variable &v) { return v.column == f.response; })) {
    y.swap(yc.x);
  } else {
    y.reserve(std::size_t(nobs));
    for (std::int64_t r : kept) y.push_back(yc.x[std::size_t(r)]);
  }
  std::vector<Factor> factors(f.variables.size());
  std::vector<bool> is_factor(f.variables.size());
  for (std::size_t j = 0; j < f.variables.size(); ++j) {
    const Variable &v = f.variables[j];
    const Column &c = cols[v.column];
    is_factor[j] = v.factor || !c.numeric;
    if (!is_factor[j]) {
      for (std::int64_t r : kept)
        if (!std::isfinite(c.x[std::size_t(r)]))
          throw at(c, r,
                   "the covariate '" + c.name + "' must be finite, not " +
                       number(c.x[std::size_t(r)]));
      continue;
    }
    if (!c.numeric && c.first_number >= 0)
      throw at(c, c.first_number,
               "the factor '" + c.name + "' (a column of text: line " +
                   std::to_string(reader.line_at(offsets[std::size_t(c.first_text)])) + " holds '" +
                   cut(c.text[std::size_t(c.first_text)]) + "') has the number-looking level '" +
                   cut(c.text[std::size_t(c.first_number)]) +
                   "': write its levels as words throughout, or fix the stray value");
    // Levels over the kept rows, sorted: numbers by value, text by its bytes.
    Factor &fa = factors[j];
    if (c.numeric) {
      std::vector<double> xs;
      for (std::int64_t r : kept) xs.push_back(c.x[std::size_t(r)]);
      std::vector<double> lv = xs;
      std::sort(lv.begin(), lv.end());
      lv.erase(std::unique(lv.begin(), lv.end()), lv.end());
      // Numbers that agree to 15 digits are one level, as factor() in R makes them.
      std::vector<int> of(lv.size());
      for (std::size_t l = 0; l < lv.size(); ++l) {
        const std::string name = r_number(lv[l]);
        if (fa.levels.empty() || fa.levels.back() != name) fa.levels.push_back(name);
        of[l] = int(fa.levels.size()) - 1;
      }
      for (double x : xs)
        fa.code.push_back(of[std::size_t(std::lower_bound(lv.begin(), lv.end(), x) - lv.begin())]);
    } else {
      std::unordered_map<std::string, int> level;
      for (std::int64_t r : kept) level.emplace(c.text[std::size_t(r)], 0);
      for (const auto &l : level) fa.levels.push_back(l.first);
      std::sort(fa.levels.begin(), fa.levels.end());
      for (std::size_t l = 0; l < fa.levels.size(); ++l) level[fa.levels[l]] = int(l);
      for (std::int64_t r : kept) fa.code.push_back(level[c.text[std::size_t(r)]]);
    }
  }
  // Each term's columns: per variable, its numeric value, or indicators of its levels (from
  // the second, against the first, when the term without it is in the model, as R codes it).
  struct Part {
    int var;
    bool contrast;
  };
  std::vector<std::vector<Part>> term_parts;
  std::vector<std::string> coef = {};
  if (f.intercept) coef.push_back("(Intercept)");
  std::vector<std::vector<std::vector<int>>> term_levels;  // per term, per column: level per part
  // R's rule (model.matrix): a factor of a term is coded by contrasts when the term without
  // it is empty or within a term before it, else by indicators of every level; without an
  // intercept, the first factor of the first term that has one takes every level.
  bool dummy_done = f.intercept;
  for (std::size_t k = 0; k < f.terms.size(); ++k) {
    const std::vector<int> &t = f.terms[k];
    std::vector<Part> parts;
    for (int v : t) {
      bool contrast = false;
      if (is_factor[std::size_t(v)]) {
        std::vector<int> rest;
        for (int w : t)
          if (w != v) rest.push_back(w);
        contrast = rest.empty();
        for (std::size_t j = 0; j < k && !contrast; ++j)
          contrast = std::includes(f.terms[j].begin(), f.terms[j].end(), rest.begin(), rest.end());
        if (!dummy_done) {
          contrast = false;
          dummy_done = true;
        }
      }
      if (contrast && factors[std::size_t(v)].levels.size() < 2)
        throw UserError("korval lmm: the factor '" + f.variables[std::size_t(v)].label() +
                        "' has the one level '" + cut(factors[std::size_t(v)].levels[0]) +
                        "' over the observations kept: contrasts need two or more levels");
      parts.push_back({v, contrast});
    }
    // The columns: the first variable's levels vary fastest.
    std::vector<std::vector<int>> combos = {{}};
    for (const Part &pt : parts) {
      std::vector<std::vector<int>> next;
      const int L =
          is_factor[std::size_t(pt.var)] ? int(factors[std::size_t(pt.var)].levels.size()) : 1;
      for (int l = is_factor[std::size_t(pt.var)] && pt.contrast ? 1 : 0; l < L; ++l)
        for (const auto &cmb : combos) {
          next.push_back(cmb);
          next.back().push_back(is_factor[std::size_t(pt.var)] ? l : -1);
        }
      combos = next;
    }
    for (const auto &cmb : combos) {
      std::string name;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const int v = parts[i].var;
        name += (i ? ":" : "") + f.variables[std::size_t(v)].label() +
                (cmb[i] >= 0 ? factors[std::size_t(v)].levels[std::size_t(cmb[i])] : "");
      }
      coef.push_back(name);
    }
    term_parts.push_back(parts);
    term_levels.push_back(combos);
  }
  const std::int64_t p = std::int64_t(coef.size());
  if (p > nobs)
    throw UserError("korval lmm: " + std::to_string(p) + " fixed effects but only " +
                    std::to_string(nobs) + " observations");
  std::vector<const Column *> var_col;
  for (const Variable &v : f.variables) var_col.push_back(&cols[v.column]);
  // The design's columns, each a product of its parts (a variable, and for a factor the level
  // it indicates), and its value in a kept row: X is never held whole.
  std::vector<std::vector<std::pair<int, int>>> design_cols;
  if (f.intercept) design_cols.push_back({});
  for (std::size_t t = 0; t < term_parts.size(); ++t)
    for (const auto &cmb : term_levels[t]) {
      std::vector<std::pair<int, int>> parts;
      for (std::size_t k = 0; k < term_parts[t].size(); ++k)
        parts.push_back({term_parts[t][k].var, cmb[k]});
      design_cols.push_back(parts);
    }
  const auto X = [&](std::int64_t i, std::int64_t c) {
    const auto &parts = design_cols[std::size_t(c)];
    if (parts.empty()) return 1.0;
    double x = 1.0;
    for (const auto &pt : parts)
      x *= is_factor[std::size_t(pt.first)]
               ? (factors[std::size_t(pt.first)].code[std::size_t(i)] == pt.second ? 1.0 : 0.0)
               : var_col[std::size_t(pt.first)]->x[std::size_t(kept[std::size_t(i)])];
    return x;
  };
  const std::int64_t dep = dependent_column(X, nobs, p);
  if (dep >= 0)
    throw UserError("korval lmm: the fixed effect '" + coef[std::size_t(dep)] +
                    "' is a linear combination of those before it over the " +
                    std::to_string(nobs) +
                    " observations kept: the fixed effects are not identifiable (drop a term)");

  phases.mark("design");
  // The wide form: units, cells (design row, group and candidates, replicate). A row's cell
  // key is its design row and its group's and candidates' values (a column of numbers by
  // value, else by text; a:b by both): read once per byte key, from its first row.
  // The units' codes, 1-based in order of first appearance over the kept rows: by value in a
  // column of numbers, else by text, read once per byte key from its first row. The byte keys
  // are numbered in order of first appearance over the same rows, so in their order.
  std::vector<std::int32_t> unit_code(static_cast<std::size_t>(unit_keys.size()));
  std::int64_t N = 0;
  {
    const Column &uc = cols[f.unit];
    Interner by_value;
    std::unordered_map<std::string, std::int32_t> by_text;
    std::vector<RowReader::Field> fields;
    for (std::int64_t b = 0; b < unit_keys.size(); ++b) {
      reader.fields_at(offsets[std::size_t(unit_keys.first_row(b))], &fields);
      const RowReader::Field &fd = fields[std::size_t(unit_at)];
      if (uc.numeric) {
        double x = NAN;
        classify(fd.begin, fd.end, &x);
        unit_code[std::size_t(b)] = std::int32_t(by_value.of(key_of(x)) + 1);
      } else {
        unit_code[std::size_t(b)] =
            by_text.emplace(field_text(fd), std::int32_t(by_text.size()) + 1).first->second;
      }
    }
    N = uc.numeric ? by_value.size() : std::int64_t(by_text.size());
  }
  const auto unit = [&](std::int64_t i) {
    return unit_code[std::size_t(row_unit[std::size_t(kept[std::size_t(i)])])];
  };
  std::vector<std::vector<std::string>> sources_cols;  // the group, then the candidates
  if (!f.group.empty()) sources_cols.push_back({f.group});
  for (const auto &cs : candidate_cols) sources_cols.push_back(cs);
  const std::size_t nsources = sources_cols.size();
  std::vector<std::vector<std::int64_t>> source_at(nsources);  // data columns
  for (std::size_t s = 0; s < nsources; ++s)
    for (const std::string &c : sources_cols[s])
      source_at[s].push_back(where[std::size_t(std::find(used.begin(), used.end(), c) - used.begin())]);
  // Per byte key: its source keys' numbers (per source, in order of first appearance) and
  // its cell key's number.
  const std::int64_t nbytekeys = cell_keys.size();
  std::vector<std::int32_t> source_key(static_cast<std::size_t>(nbytekeys * std::int64_t(nsources)));
  std::vector<std::int64_t> cell_key(static_cast<std::size_t>(nbytekeys));
  std::int64_t nkeys = 0;
  {
    std::vector<std::unordered_map<std::string, std::int32_t>> seen(nsources);
    std::map<std::vector<std::uint64_t>, std::int64_t> keys;
    std::vector<RowReader::Field> fields;
    std::vector<std::uint64_t> k;
    // The kept index of each byte key's first row.
    std::vector<std::int64_t> rep_kept(static_cast<std::size_t>(nbytekeys), -1);
    for (std::int64_t i = 0; i < nobs; ++i) {
      const std::int32_t b = row_key[std::size_t(kept[std::size_t(i)])];
      if (rep_kept[std::size_t(b)] < 0) rep_kept[std::size_t(b)] = i;
    }
    for (std::int64_t b = 0; b < nbytekeys; ++b) {
      const std::int64_t i = rep_kept[std::size_t(b)];
      k.clear();
      for (std::int64_t c = 0; c < p; ++c) k.push_back(key_of(X(i, c)));
      if (nsources) reader.fields_at(offsets[std::size_t(cell_keys.first_row(b))], &fields);
      for (std::size_t s = 0; s < nsources; ++s) {
        std::string key;
        for (std::size_t t = 0; t < source_at[s].size(); ++t) {
          const Column &c = cols[sources_cols[s][t]];
          const RowReader::Field &fd = fields[std::size_t(source_at[s][t])];
          if (c.numeric) {
            double x = NAN;
            classify(fd.begin, fd.end, &x);
            x = x == 0 ? 0.0 : x;
            key.append(reinterpret_cast<const char *>(&x), sizeof x);
          } else {
            key += field_text(fd);
            key += '\0';
          }
        }
        const std::int32_t id =
            seen[s].emplace(key, std::int32_t(seen[s].size())).first->second;
        source_key[std::size_t(b * std::int64_t(nsources) + std::int64_t(s))] = id;
        k.push_back(std::uint64_t(id));
      }
      cell_key[std::size_t(b)] = keys.emplace(k, std::int64_t(keys.size())).first->second;
    }
    nkeys = std::int64_t(keys.size());
  }
  // The cells: a cell key and the replicate, its count among the unit's rows before. Cell keys
  // are numbered in order of their first row, as the byte keys are.
  std::vector<std::int64_t> first;   // per cell, its first kept row
  std::vector<std::int32_t> cell(static_cast<std::size_t>(nobs));
  {
    const std::int64_t units = N;
    const bool dense = double(units) * double(nkeys) <= 8.0 * double(nobs) + 65536.0;
    std::vector<std::int32_t> count(dense ? std::size_t(units * nkeys) : 0, 0);
    Interner unit_key, cell_of;
    std::vector<std::int64_t> reps;
    for (std::int64_t i = 0; i < nobs; ++i) {
      const std::int64_t k = cell_key[std::size_t(row_key[std::size_t(kept[std::size_t(i)])])];
      const std::int64_t uk = (unit(i) - 1) * nkeys + k;
      std::int64_t rep;
      if (dense) {
        rep = count[std::size_t(uk)]++;
      } else {
        const std::int64_t u = unit_key.of(std::uint64_t(uk));
        if (u == std::int64_t(reps.size())) reps.push_back(0);
        rep = reps[std::size_t(u)]++;
      }
      const std::int64_t c = cell_of.of(std::uint64_t(rep) * std::uint64_t(nkeys) + std::uint64_t(k));
      if (c == std::int64_t(first.size())) {
        first.push_back(i);
        if (std::int64_t(first.size()) > kMaxCells)
          throw UserError("korval lmm: the observations fall into more than " +
                          std::to_string(kMaxCells) + " cells (distinct group, design row and " +
                          "replicate) across the units: a covariate that varies continuously by "
                          "unit or by observation does not fit the wide form");
      }
      cell[std::size_t(i)] = std::int32_t(c);
    }
  }
  const std::int64_t n = std::int64_t(first.size());
  if (N * n > kMaxCount)
    throw UserError("korval lmm: the wide form would have " + std::to_string(N) + " units x " +
                    std::to_string(n) + " cells, above 2^31 - 1");
  std::vector<double> Y(static_cast<std::size_t>(N * n), NAN), F(std::size_t(n * p));
  for (std::int64_t i = 0; i < nobs; ++i)
    Y[std::size_t(unit(i) - 1 + cell[std::size_t(i)] * N)] = y[std::size_t(i)];
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t c = 0; c < p; ++c)
      F[std::size_t(k + c * n)] = X(first[std::size_t(k)], c);
  // The groupings' labels of the cells, 1-based in order of first appearance; 0 for none.
  const auto cell_labels = [&](std::size_t s) {
    std::vector<std::int32_t> lab(static_cast<std::size_t>(n));
    std::map<std::int32_t, std::int32_t> seen;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int32_t b = row_key[std::size_t(kept[std::size_t(first[std::size_t(k)])])];
      lab[std::size_t(k)] =
          seen.emplace(source_key[std::size_t(std::int64_t(b) * std::int64_t(nsources) +
                                              std::int64_t(s))],
                       std::int32_t(seen.size()) + 1)
              .first->second;
    }
    return lab;
  };
  std::vector<std::vector<std::int32_t>> groupings;
  if (!compare) {
    groupings.push_back(f.group.empty() ? std::vector<std::int32_t>(std::size_t(n), 0)
                                        : cell_labels(0));
  } else {
    groupings.push_back(std::vector<std::int32_t>(std::size_t(n), 0));
    for (std::size_t s = 0; s < nsources; ++s) groupings.push_back(cell_labels(s));
  }
  const std::int64_t M = std::int64_t(groupings.size()), width = kFitColumns + p;

  phases.mark("wide");
  // The statistics of the wide form, formed once (fit_stats, about the mean of each cell's
  // first units, as fit takes them: the same bits); then blocks of groupings on the workers,
  // each a call of fit_stats_fit on that one set, each grouping computed alone.
  const std::string shape_text = std::to_string(N) + " units x " + std::to_string(n) +
                                 " cells and p = " + std::to_string(p);
  const std::int32_t sdims[2] = {std::int32_t(N), std::int32_t(n)};
  double length = NAN;
  stats_length(Y.data(), sdims, &length);
  std::vector<double> set;
  if (length >= 8) {
    set.assign(std::size_t(length), 0.0);
    stats(Y.data(), sdims, nullptr, set.data());
  }
  if (set.empty() || !(set[0] == kStatsTag))
    throw UserError("korval lmm: out of memory: the statistics of " + shape_text +
                    " (fit_stats, " +
                    (length >= 8 ? std::to_string(std::int64_t(length) * 8) + " bytes"
                                 : std::string("of unknown size")) +
                    ") cannot be had");
  phases.mark("stats");
  const SetShape shape = shape_of(set, n);
  const double scratch = fit_call_bytes(n, p, shape);
  const bool sized = scratch < 1.8e19;
  const std::uint64_t bytes = sized ? std::uint64_t(scratch) : 0;
  const auto no_memory = [&](const std::string &when) {
    return UserError("korval lmm: out of memory: a call of fit needs " +
                     (sized ? std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) +
                                  " MiB)"
                            : std::string("more than 2^64 bytes")) +
                     " of scratch for " + shape_text + " (their statistics: " +
                     std::to_string(std::int64_t(shape.patterns)) +
                     " patterns of observed cells, " + std::to_string(set.size() * 8) +
                     " bytes), which " + when);
  };
  const std::int32_t dims[2] = {std::int32_t(n), std::int32_t(p)};
  const std::int32_t reml32 = reml ? 1 : 0;
  int blocks = int(std::min<std::int64_t>(M, threads));
  const int room = sized ? scratch_blocks_available(bytes, blocks) : 0;
  if (room == 0) throw no_memory("cannot be had");
  blocks = std::min(blocks, room);
  std::vector<double> est(static_cast<std::size_t>(M * width));
  Workers workers(blocks);
  ScratchGate gate(blocks);  // fewer calls at once when one finds its scratch cannot be had
  workers.run(blocks, [&](int b) {
    const std::int64_t lo = M * b / blocks, hi = M * (b + 1) / blocks, mb = hi - lo;
    std::vector<std::int32_t> lab(static_cast<std::size_t>(mb * n)), ng(std::size_t(mb), 0);
    for (std::int64_t m = 0; m < mb; ++m)
      for (std::int64_t k = 0; k < n; ++k) {
        lab[std::size_t(m + k * mb)] = groupings[std::size_t(lo + m)][std::size_t(k)];
        ng[std::size_t(m)] = std::max(ng[std::size_t(m)], lab[std::size_t(m + k * mb)]);
      }
    std::vector<double> res(static_cast<std::size_t>(mb * width));
    const std::int32_t m32 = std::int32_t(mb);
    // A call whose scratch could not be had writes NaN everywhere, nobs included, which the
    // library writes for no other failure once there is an observed cell.
    const bool had = gate.run([&] {
      stats_fit(set.data(), dims, F.data(), lab.data(), &m32, ng.data(), &reml32, res.data());
      for (std::int64_t m = 0; m < mb; ++m)
        if (std::isnan(res[std::size_t(m + 12 * mb)])) return false;
      return true;
    });
    if (!had) throw no_memory("cannot be had even with one call at a time");
    for (std::int64_t m = 0; m < mb; ++m) {
      for (std::int64_t c = 0; c < width; ++c)
        est[std::size_t((lo + m) * width + c)] = res[std::size_t(m + c * mb)];
    }
  });
  phases.mark("fits");
  const auto e = [&](std::int64_t m, std::int64_t c) { return est[std::size_t(m * width + c)]; };

  std::string text;
  if (!compare) {
    const double s = e(0, 1), A = e(0, 2), B = e(0, 3);
    std::vector<double> cov;
    bool ok = std::isfinite(s) && std::isfinite(A) && std::isfinite(B) &&
              invert_spd(information(set, n, F, p, groupings[0], s, A, B), p, &cov);
    // The intervals: per fixed effect, then s, A, B (lower, upper); NaN where none.
    const bool ci = !confint.empty();
    std::vector<double> lo(std::size_t(p + 3), NAN), hi(std::size_t(p + 3), NAN);
    const std::vector<double> se_var = {e(0, 4), e(0, 5), e(0, 6)}, var = {s, A, B};
    if (confint == "profile") {
      profile_ends(lib, set, n, F, p, groupings[0], level, threads, &lo, &hi);
    } else if (ci) {
      const double z = normal_quantile(0.5 + 0.5 * level);
      for (std::int64_t c = 0; c < p; ++c) {
        const double se = ok ? std::sqrt(cov[std::size_t(c * p + c)]) : NAN;
        lo[std::size_t(c)] = e(0, kFitColumns + c) - z * se;
        hi[std::size_t(c)] = e(0, kFitColumns + c) + z * se;
      }
      for (std::size_t c = 0; c < 3; ++c) {
        lo[std::size_t(p) + c] = std::max(0.0, var[c] - z * se_var[c]);
        hi[std::size_t(p) + c] = var[c] + z * se_var[c];
        if (std::isnan(se_var[c])) lo[std::size_t(p) + c] = NAN;
      }
    }
    const auto ends = [&](std::int64_t r) {
      return ci ? "," + number(lo[std::size_t(r)]) + "," + number(hi[std::size_t(r)])
                : std::string();
    };
    const std::string none = ci ? ",,\n" : "\n";
    text = ci ? "term,estimate,se,t,lower,upper\n" : "term,estimate,se,t\n";
    for (std::int64_t c = 0; c < p; ++c) {
      const double beta = e(0, kFitColumns + c);
      const double se = ok ? std::sqrt(cov[std::size_t(c * p + c)]) : NAN;
      text += csv_field(coef[std::size_t(c)]) + "," + number(beta) + "," + number(se) + "," +
              number(beta / se) + ends(c) + "\n";
    }
    if (!f.group.empty())
      text += csv_field("var(" + f.unit + ":" + f.group + ")") + "," + number(A) + "," +
              number(e(0, 5)) + "," + ends(p + 1) + "\n";
    text += csv_field("var(" + f.unit + ")") + "," + number(B) + "," + number(e(0, 6)) + "," +
            ends(p + 2) + "\n";
    text += "var(Residual)," + number(s) + "," + number(e(0, 4)) + "," + ends(p) + "\n";
    text += "logLik," + number(e(0, 0)) + ",," + none;
    text += "AIC," + number(e(0, 8)) + ",," + none;
    text += "BIC," + number(e(0, 9)) + ",," + none;
    text += "nobs," + count(e(0, 12)) + ",," + none;
    text += "npar," + count(e(0, 7)) + ",," + none;
    text += "converged," + count(e(0, 10)) + ",," + none;
    text += "iterations," + count(e(0, 11)) + ",," + none;
    text += std::string("REML,") + (reml ? "1" : "0") + ",," + none;
    if (ci) {
      std::vector<std::string> missing;
      for (std::int64_t c = 0; c < p; ++c)
        if (std::isnan(lo[std::size_t(c)]) || std::isnan(hi[std::size_t(c)]))
          missing.push_back(coef[std::size_t(c)]);
      const char *vnames[3] = {"var(Residual)", "var(unit:group)", "var(unit)"};
      for (std::size_t c = 0; c < 3; ++c)
        if ((c != 1 || !f.group.empty()) && (std::isnan(lo[std::size_t(p) + c]) ||
                                             std::isnan(hi[std::size_t(p) + c])))
          missing.push_back(vnames[c]);
      for (const std::string &m : missing)
        std::fprintf(stderr, "korval lmm: no %s interval end for %s (empty)\n",
                     confint.c_str(), m.c_str());
    }
  } else {
    // Ranked by AIC among the fits that converged with a finite AIC; the others last.
    const auto ranked = [&](std::int64_t m) { return e(m, 10) == 1.0 && std::isfinite(e(m, 8)); };
    std::vector<std::int64_t> order(static_cast<std::size_t>(M));
    for (std::int64_t m = 0; m < M; ++m) order[std::size_t(m)] = m;
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      if (ranked(a) != ranked(b)) return ranked(a);
      return ranked(a) && e(a, 8) < e(b, 8);
    });
    double best_aic = NAN, best_bic = NAN, total_w = 0;
    for (std::int64_t m = 0; m < M; ++m)
      if (ranked(m)) {
        if (!(e(m, 8) >= best_aic)) best_aic = e(m, 8);
        if (!(e(m, 9) >= best_bic)) best_bic = e(m, 9);
      }
    for (std::int64_t m = 0; m < M; ++m)
      if (ranked(m)) total_w += std::exp(-0.5 * (e(m, 8) - best_aic));
    text = "grouping,logLik,npar,AIC,BIC,delta_AIC,delta_BIC,weight,chisq,p,converged\n";
    for (std::int64_t m : order) {
      text += csv_field(m == 0 ? std::string("(none)") : candidates[std::size_t(m - 1)]);
      text += "," + number(e(m, 0)) + "," + count(e(m, 7)) + "," + number(e(m, 8)) + "," +
              number(e(m, 9));
      if (ranked(m))
        text += "," + number(e(m, 8) - best_aic) + "," + number(e(m, 9) - best_bic) + "," +
                number(std::exp(-0.5 * (e(m, 8) - best_aic)) / total_w);
      else
        text += ",,,";
      if (m > 0 && ranked(m) && ranked(0)) {
        const double chisq = std::max(0.0, 2.0 * (e(m, 0) - e(0, 0)));
        text += "," + number(chisq) + "," + number(std::erfc(std::sqrt(chisq / 2.0)));
      } else {
        text += ",,";
      }
      text += "," + count(e(m, 10)) + "\n";
    }
  }
  out.write(text);
  out.commit();
  phases.mark("output");
  for (std::int64_t m = 0; m < M; ++m)
    if (e(m, 10) != 1.0)
      std::fprintf(
          stderr, "korval lmm: the fit%s did not converge (converged 0)\n",
          compare ? (" of " + std::string(m ? candidates[std::size_t(m - 1)] : "(none)")).c_str()
                  : "");
  return 0;
}

}  // namespace korval_cli
