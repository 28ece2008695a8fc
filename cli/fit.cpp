// `korval fit`: reads the data a block of rows at a time into the sufficient statistics of fit
// (fit_stats, fit_stats_add), reads the candidate groupings and the fixed-effects design,
// checks them, fits every grouping from the statistics (fit_stats_fit) on worker threads and
// writes one CSV line per grouping, with the AIC and BIC differences from the best and the rank.
#include "fit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "output.h"
#include "table.h"
#include "work.h"

namespace korval_cli {

namespace {

using FitFn = void (*)(const double *, const std::int32_t *, const double *,
                       const std::int32_t *, const std::int32_t *, const std::int32_t *,
                       const std::int32_t *, double *);

// The table writer reads result columns 0 to 12 like this: 0 loglik, 1 to 3 the variances, 4 to 6
// their standard errors, 7 npar, 8 aic, 9 bic, 10 converged, 11 iterations, 12 nobs. The p fixed
// effects start at column 13. This constant, the literal indices in `run_fit` and the CSV header
// have to change together.
constexpr std::int64_t kFitColumns = 13;  // KORVAL_FIT_COLUMNS

using StatsLengthFn = void (*)(const double *, const std::int32_t *, double *);
using StatsFn = void (*)(const double *, const std::int32_t *, const double *, double *);
using StatsAddFn = void (*)(const double *, const double *, double *);

constexpr double kStatsTag = 1263686483.0;  // as korval.h

// Rows of data read and summed at a time: blocks of about 2^22 values (32 MiB), so that a
// table of up to that many rows has the set, and so the bits, of one call of the library's
// fit. KORVAL_FIT_BLOCK_ROWS sets a smaller block, for the tests of the blocks' sum.
std::int64_t stats_block_rows(std::int64_t n) {
  std::int64_t rows =
      std::max<std::int64_t>(1, (std::int64_t(1) << 22) / std::max<std::int64_t>(n, 1));
  if (const char *knob = std::getenv("KORVAL_FIT_BLOCK_ROWS")) {
    std::int64_t v = 0;
    const char *end = knob + std::strlen(knob);
    if (std::from_chars(knob, end, v).ptr == end && v >= 1) rows = std::min(rows, v);
  }
  return std::min(rows, kMaxCount / std::max<std::int64_t>(n, 1));
}

// The origin of every block's statistics: per column the mean of the first block's first 256
// observed cells (0 where it has none), as the library takes it for a block of its own, so
// that data read in one block has the set of one call of fit. x is count x n, column-major.
std::vector<double> first_origin(const std::vector<double> &x, std::int64_t count,
                                 std::int64_t n) {
  std::vector<double> o(std::size_t(n), 0.0);
  for (std::int64_t k = 0; k < n; ++k) {
    double sx = 0.0;
    std::int64_t cnt = 0;
    for (std::int64_t i = 0; i < count && cnt < 256; ++i) {
      const double v = x[std::size_t(i + k * count)];
      if (!std::isnan(v)) sx += v, ++cnt;
    }
    o[std::size_t(k)] = cnt > 0 && std::isfinite(sx) ? sx / double(cnt) : 0.0;
  }
  return o;
}

UserError no_stats_memory(const Options &o, std::int64_t count, std::int64_t first) {
  return o.error("out of memory: the statistics of " + std::to_string(count) +
                 " rows of --data from row " + std::to_string(first + 1) +
                 " (fit_stats) cannot be had");
}

const char kFitUsage[] =
    "usage: korval fit --data FILE --labels FILE [--design FILE | --zero-mean] [--reml]\n"
    "                  [--ngroups-file FILE] [--rank aic|bic] [--header | --no-header]\n"
    "                  [--index-col] [--threads N] [--out FILE]\n";

// The rank of the rows `rows` of the n x p row-major matrix F, by modified Gram-Schmidt on its
// columns with a relative tolerance of 1e-7 (as R's qr()).
std::int64_t rank_of(const std::vector<double> &F, std::int64_t p,
                     const std::vector<std::int64_t> &rows) {
  const std::size_t r = rows.size();
  // Holds an orthonormal basis of the columns kept so far. Each new column loses its projection on
  // every member, and what remains decides whether it adds a direction; the rank is the size of
  // the basis.
  std::vector<std::vector<double>> q;
  for (std::int64_t c = 0; c < p; ++c) {
    std::vector<double> v(r);
    double norm0 = 0;
    for (std::size_t i = 0; i < r; ++i) {
      v[i] = F[std::size_t(rows[i] * p + c)];
      norm0 += v[i] * v[i];
    }
    for (const std::vector<double> &u : q) {
      double d = 0;
      // The coefficient comes from the already reduced `v`, not from the original column. That is
      // the modified form, which loses less orthogonality to rounding.
      for (std::size_t i = 0; i < r; ++i) d += u[i] * v[i];
      for (std::size_t i = 0; i < r; ++i) v[i] -= d * u[i];
    }
    double norm = 0;
    for (double e : v) norm += e * e;
    // The test is relative, so rescaling a column does not change the rank. For columns (1,1,1)
    // and (2,2,2) the second shrinks to about 0 against an original norm of about 3.46 and is not
    // counted. A zero column, or an empty `rows`, adds nothing either.
    if (norm0 == 0 || std::sqrt(norm) <= 1e-7 * std::sqrt(norm0)) continue;
    for (double &e : v) e /= std::sqrt(norm);
    q.push_back(v);
  }
  return std::int64_t(q.size());
}

}  // namespace

const char kFitHelp[] =
    "  korval fit --data FILE --labels FILE [--design FILE | --zero-mean] [--reml]\n"
    "             [--ngroups-file FILE] [--rank aic|bic]\n"
    "\n"
    "    For every grouping m, the maximum-likelihood (or with --reml, REML) fit of the\n"
    "    model in which the data rows x_i are independent and x_i ~ N(F beta, s*I + B*J +\n"
    "    A*(g_1 g_1' + ... + g_G g_G')) over their observed cells: s, A, B, beta, their\n"
    "    log-likelihood (textbook constant), AIC, BIC. One line per grouping with columns\n"
    "    grouping,loglik,aic,bic,delta_aic,delta_bic,rank,rowvar,groupvar,commonvar,\n"
    "    se_rowvar,se_groupvar,se_commonvar,npar,nobs,converged,iterations, then one column\n"
    "    per fixed effect (named by the design file's header, else beta1, beta2, ...);\n"
    "    the counts npar, nobs, converged and iterations are written as integers.\n"
    "\n"
    "    --data FILE          N rows of n numbers; nan, NA or an empty field marks a missing\n"
    "                         cell ('-': standard input)\n"
    "    --labels FILE        M rows of n integers: the candidate groupings\n"
    "    --design FILE        n rows of p finite numbers: row k is the fixed-effects design\n"
    "                         of column k (default: one intercept column); the names in its\n"
    "                         header must differ\n"
    "    --zero-mean          no fixed effects (p = 0)\n"
    "    --reml               REML instead of maximum likelihood\n"
    "    --ngroups-file FILE  M integers >= 0: G_m (default: the largest label, at least 0)\n"
    "    --rank aic|bic       rank by this criterion and write the lines best first\n"
    "                         (default: rank by aic, lines in the order of the groupings);\n"
    "                         a grouping that did not converge is not ranked (rank 0)\n"
    "    --header, --no-header, --index-col, --threads N, --out FILE  as for every command\n"
    "                         (korval --help); an index column of --data is skipped\n"
    "\n"
    "    --data is read a block of rows at a time (about 2^22 cells) and summed into the\n"
    "    statistics of fit (per pattern of observed cells, the rows, sums and products of\n"
    "    the cells): memory holds one block and those statistics, not the table, and the rows\n"
    "    have no cap. Every grouping is then fitted from the statistics; a call takes about\n"
    "    96 + 8*(p + 7)*c + 16*c^2 bytes per pattern of c observed cells, whatever the rows:\n"
    "    as many calls run side by side as memory allows, and a run whose scratch cannot be\n"
    "    had even for one call is refused, naming the size. Ctrl-C ends the run at once;\n"
    "    nothing is written before every grouping is fitted.\n";

int run_fit(int argc, char **argv) {
  const Options o = parse_options("fit", kFitUsage, argc, argv,
                                  {"data", "labels", "design", "ngroups-file", "rank"},
                                  {"reml", "zero-mean"});
  if (o.has("help")) {
    print(std::string("korval fit: the variances of the covariance fitted to the data, for "
                      "every grouping.\n\n") +
          kFitHelp + "\nThe input format, --out and the exit status: korval --help.\n");
    return 0;
  }
  const std::string &data_path = o.need("data");
  const std::string &labels_path = o.need("labels");
  if (o.has("design") && o.has("zero-mean"))
    throw o.error("give at most one of --design and --zero-mean\n" + o.usage);
  std::string by = "aic";
  if (o.has("rank")) {
    by = o.get("rank");
    if (by != "aic" && by != "bic") throw o.error("--rank: expected aic or bic, not '" + by + "'");
  }
  int threads = thread_count(o);
  // The destination is checked (writable, not one of the inputs) before any work.
  std::vector<std::string> inputs = {data_path, labels_path};
  for (const char *f : {"design", "ngroups-file"})
    if (o.has(f)) inputs.push_back(o.get(f));
  one_standard_input(o, inputs);
  Output out(o.has("out") ? o.get("out") : std::string(), inputs);
  const Library lib;
  const auto stats_length =
      reinterpret_cast<StatsLengthFn>(lib.routine("fit_stats_length", "korval fit"));
  const auto stats = reinterpret_cast<StatsFn>(lib.routine("fit_stats", "korval fit"));
  const auto stats_add_length =
      reinterpret_cast<StatsAddFn>(lib.routine("fit_stats_add_length", "korval fit"));
  const auto stats_add = reinterpret_cast<StatsAddFn>(lib.routine("fit_stats_add", "korval fit"));
  const auto stats_fit = reinterpret_cast<FitFn>(lib.routine("fit_stats_fit", "korval fit"));

  ReadOptions read = data_options(o);
  read.missing = true;
  // The data, a block of rows at a time: each block checked, its statistics formed about the
  // first block's origin (so that the sets add without moving any sum) and added to the set
  // of the rows before it. Memory holds one block and the set, however many rows there are.
  RowReader data(data_path, Cells::kReal, read);
  const std::int64_t n = data.cols();
  const std::int64_t block = stats_block_rows(n);
  std::vector<double> set, origin;
  std::vector<bool> observed(std::size_t(n), false);
  std::int64_t nobs = 0;
  {
    std::vector<double> rows, x, part, sum;
    std::vector<std::int64_t> lines;
    for (;;) {
      rows.clear();
      lines.clear();
      const std::int64_t first = data.rows_read();
      const std::int64_t count = data.read(block, &rows, nullptr, &lines, nullptr);
      if (count == 0) break;
      x.resize(std::size_t(count * n));
      for (std::int64_t i = 0; i < count; ++i)
        for (std::int64_t k = 0; k < n; ++k) {
          const double v = rows[std::size_t(i * n + k)];
          if (std::isinf(v))
            throw located(data.path(), lines[std::size_t(i)], k + 1 + (data.has_index() ? 1 : 0),
                          "infinite value " + number(v) +
                              " (a missing cell is nan, NA or an empty field)");
          if (!std::isnan(v)) ++nobs, observed[std::size_t(k)] = true;
          x[std::size_t(i + k * count)] = v;
        }
      if (origin.empty()) origin = first_origin(x, count, n);
      const std::int32_t dims[2] = {std::int32_t(count), std::int32_t(n)};
      double length = NAN;
      stats_length(x.data(), dims, &length);
      if (!(length >= 8)) throw no_stats_memory(o, count, first);
      part.assign(std::size_t(length), 0.0);
      stats(x.data(), dims, origin.data(), part.data());
      if (!(part[0] == kStatsTag)) throw no_stats_memory(o, count, first);
      if (set.empty()) {
        set.swap(part);
        continue;
      }
      stats_add_length(set.data(), part.data(), &length);
      if (!(length >= 8)) throw no_stats_memory(o, count, first);
      sum.assign(std::size_t(length), 0.0);
      stats_add(set.data(), part.data(), sum.data());
      if (!(sum[0] == kStatsTag)) throw no_stats_memory(o, count, first);
      set.swap(sum);
    }
  }
  const std::int64_t N = data.rows_read();
  if (nobs == 0)
    throw UserError(data.path() + ": no observed cell: all " + std::to_string(N * n) +
                    " cells are missing");
  Table labels = read_table(labels_path, Cells::kInteger);
  const std::int64_t M = labels.rows;
  if (M == 0) throw UserError(labels_path + ": no groupings");
  if (labels.cols != n)
    throw located(labels.path, labels.line_of[0], std::min(labels.cols, n) + 1,
                  std::to_string(labels.cols) + " labels per grouping, but " + data.path() +
                      " has " + std::to_string(n) + " columns");
  match_labels_to_columns(&labels, data.names(), data.path());
  std::vector<std::int32_t> ngroups(std::size_t(M), 0);
  if (o.has("ngroups-file")) {
    const Table t = read_table(o.get("ngroups-file"), Cells::kInteger);
    if (t.cols != 1)
      throw located(t.path, t.line_of[0], 2,
                    std::to_string(t.cols) + " values on a line, expected one value per line");
    if (t.rows != M)
      throw located(t.path, t.rows > M ? t.line_of[std::size_t(M)] : t.line_after(), 1,
                    std::to_string(t.rows) + " values, but " + labels_path + " has " +
                        std::to_string(M) + " groupings");
    for (std::int64_t m = 0; m < M; ++m) {
      if (t.ints[std::size_t(m)] < 0)
        throw located(t.path, t.line_of[std::size_t(m)], 1,
                      "a group count must be at least 0, not " +
                          std::to_string(t.ints[std::size_t(m)]));
      ngroups[std::size_t(m)] = t.ints[std::size_t(m)];
    }
  } else {
    for (std::int64_t m = 0; m < M; ++m)
      for (std::int64_t k = 0; k < n; ++k)
        ngroups[std::size_t(m)] =
            std::max(ngroups[std::size_t(m)], labels.ints[std::size_t(m * n + k)]);
  }

  // The design, n x p row-major as read; the library takes it column-major.
  std::int64_t p = 1;
  std::vector<double> F(std::size_t(n), 1.0);
  std::vector<std::string> names{"intercept"};
  if (o.has("zero-mean")) {
    p = 0;
    F.clear();
    names.clear();
  } else if (o.has("design")) {
    Table d = read_table(o.get("design"), Cells::kReal);
    if (d.rows != n)
      throw located(d.path, d.rows > n ? d.line_of[std::size_t(n)] : d.line_after(), 1,
                    std::to_string(d.rows) + " design rows, but " + data.path() + " has " +
                        std::to_string(n) + " columns (one design row per column)");
    match_rows_to_columns(&d, data.names(), data.path());
    p = d.cols;
    F = d.reals;
    for (std::int64_t k = 0; k < n; ++k)
      for (std::int64_t c = 0; c < p; ++c)
        if (!std::isfinite(F[std::size_t(k * p + c)]))
          throw located(d.path, d.line_of[std::size_t(k)], c + 1,
                        "the design must be finite, not " + number(F[std::size_t(k * p + c)]));
    names = d.names;
    if (names.empty())
      for (std::int64_t c = 0; c < p; ++c) names.push_back("beta" + std::to_string(c + 1));
    // The fixed effects are told apart by their names in the table.
    for (std::size_t c = 0; c < names.size(); ++c)
      for (std::size_t e = 0; e < c; ++e)
        if (names[c] == names[e])
          throw located(d.path, d.header_line, std::int64_t(c) + 1,
                        "the design's columns " + std::to_string(e + 1) + " and " +
                            std::to_string(c + 1) + " have the same name '" + names[c] +
                            "': the fixed effects must have different names");
    std::vector<std::int64_t> seen;
    for (std::int64_t k = 0; k < n; ++k)
      if (observed[std::size_t(k)]) seen.push_back(k);
    const std::int64_t r = rank_of(F, p, seen);
    if (r < p)
      throw UserError(d.path + ": the design has rank " + std::to_string(r) +
                      " over the observed cells of " + data.path() + " (" +
                      std::to_string(seen.size()) + " columns with a value in some row), less " +
                      "than its " + std::to_string(p) +
                      " columns: the fixed effects are not identifiable");
  }
  const std::int64_t width = kFitColumns + p;
  if (M * width > kMaxCount)
    throw UserError("korval fit: the result would have " + std::to_string(M * width) +
                    " elements; the library takes at most " + std::to_string(kMaxCount));

  std::vector<double> Fc(std::size_t(std::max<std::int64_t>(p * n, 1)));
  for (std::int64_t k = 0; k < n; ++k)
    for (std::int64_t c = 0; c < p; ++c) Fc[std::size_t(k + c * n)] = F[std::size_t(k * p + c)];

  // Blocks of groupings of a few milliseconds each, taken by the workers in turn; each block
  // is one call of fit_stats_fit on the one set, with its own copy of its labels, so each
  // grouping is computed alone. A call's work and scratch grow with the set's patterns and
  // their cells, not with the rows.
  const SetShape shape = shape_of(set, n);
  const double per =
      std::max(1.0, 200.0 * (shape.squares + shape.cells * double(p + 1) * double(p + 1)));
  std::int64_t size = std::max<std::int64_t>(1, std::min<std::int64_t>(M, std::int64_t(1e7 / per)));
  size = std::max<std::int64_t>(1, std::min(size, (M + 4 * threads - 1) / (4 * threads)));
  const std::int64_t nblocks = (M + size - 1) / size;
  threads = int(std::min<std::int64_t>(threads, nblocks));
  // Each call takes about the same scratch: as many calls at once as memory allows.
  const double scratch = fit_call_bytes(n, p, shape);
  const bool sized = scratch < 1.8e19;
  const std::uint64_t bytes = sized ? std::uint64_t(scratch) : 0;
  const auto no_memory = [&](const std::string &when) {
    return o.error("out of memory: a call of fit needs " +
                   (sized ? std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) +
                                " MiB)"
                          : std::string("more than 2^64 bytes")) +
                   " of scratch for " + std::to_string(N) + " rows, " + std::to_string(nobs) +
                   " observed cells and p = " + std::to_string(p) + " (their statistics: " +
                   std::to_string(shape.patterns) + " patterns of observed cells, " +
                   std::to_string(std::int64_t(set.size()) * 8) + " bytes), which " + when);
  };
  const int room = sized ? scratch_blocks_available(bytes, threads) : 0;
  if (room == 0) throw no_memory("cannot be had");
  threads = std::min(threads, room);
  std::vector<double> est(std::size_t(M * width));
  const std::int32_t dims[2] = {std::int32_t(n), std::int32_t(p)};
  const std::int32_t reml = o.has("reml") ? 1 : 0;
  Workers workers(threads);
  ScratchGate gate(threads);
  workers.run(int(nblocks), [&](int b) {
    const std::int64_t lo = std::int64_t(b) * size, hi = std::min(M, lo + size), mb = hi - lo;
    std::vector<std::int32_t> lab(std::size_t(mb * n));
    for (std::int64_t m = 0; m < mb; ++m)
      for (std::int64_t k = 0; k < n; ++k)
        lab[std::size_t(m + k * mb)] = labels.ints[std::size_t((lo + m) * n + k)];
    std::vector<double> res(std::size_t(mb * width));
    const std::int32_t m32 = std::int32_t(mb);
    // A call whose scratch could not be had writes NaN everywhere, nobs included, which
    // the library writes for no other failure once there is an observed cell.
    const bool had = gate.run([&] {
      stats_fit(set.data(), dims, Fc.data(), lab.data(), &m32, ngroups.data() + lo, &reml,
                res.data());
      for (std::int64_t m = 0; m < mb; ++m)
        if (std::isnan(res[std::size_t(m + 12 * mb)])) return false;
      return true;
    });
    if (!had) throw no_memory("cannot be had even with one call at a time");
    for (std::int64_t m = 0; m < mb; ++m)
      for (std::int64_t c = 0; c < width; ++c)
        est[std::size_t((lo + m) * width + c)] = res[std::size_t(m + c * mb)];
  });

  // Differences from the best value and the ranks. A grouping that did not converge, or whose
  // criterion is NaN, is not ranked (rank 0, last with --rank): an unbounded likelihood would
  // otherwise look best.
  auto at = [&](std::int64_t m, std::int64_t c) { return est[std::size_t(m * width + c)]; };
  auto ranked = [&](std::int64_t m, std::int64_t c) {
    return at(m, 10) == 1.0 && std::isfinite(at(m, c));
  };
  double best[2] = {NAN, NAN};
  for (std::int64_t m = 0; m < M; ++m)
    for (int j = 0; j < 2; ++j)
      if (ranked(m, 8 + j) && !(at(m, 8 + j) >= best[j])) best[j] = at(m, 8 + j);
  const std::int64_t key = by == "aic" ? 8 : 9;
  std::vector<std::int64_t> order(static_cast<std::size_t>(M));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const bool fa = ranked(a, key), fb = ranked(b, key);
    if (fa != fb) return fa;
    return fa && at(a, key) < at(b, key);
  });
  std::vector<std::int64_t> rank(static_cast<std::size_t>(M), 0);
  for (std::int64_t r = 0; r < M; ++r)
    if (ranked(order[std::size_t(r)], key)) rank[std::size_t(order[std::size_t(r)])] = r + 1;
  if (!o.has("rank")) std::iota(order.begin(), order.end(), 0);

  std::string text =
      "grouping,loglik,aic,bic,delta_aic,delta_bic,rank,rowvar,groupvar,commonvar,"
      "se_rowvar,se_groupvar,se_commonvar,npar,nobs,converged,iterations";
  for (const std::string &s : names) text += "," + csv_field(s);
  text += "\n";
  for (std::int64_t m : order) {
    text += std::to_string(m + 1);
    for (std::int64_t c : {0, 8, 9}) text += "," + number(at(m, c));
    text += "," + number(at(m, 8) - best[0]) + "," + number(at(m, 9) - best[1]);
    text += "," + std::to_string(rank[std::size_t(m)]);
    for (std::int64_t c : {1, 2, 3, 4, 5, 6}) text += "," + number(at(m, c));
    for (std::int64_t c : {7, 12, 10, 11}) text += "," + count(at(m, c));
    for (std::int64_t c = 0; c < p; ++c) text += "," + number(at(m, kFitColumns + c));
    text += "\n";
  }
  out.write(text);
  out.commit();
  return 0;
}

}  // namespace korval_cli
