#include "table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korval_cli {

std::string printable(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](const char *format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
  };
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *const end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += char(c);
      ++p;
      continue;
    }
    if (c == '\t' || c == '\r') {
      out += c == '\t' ? "\\t" : "\\r";
      ++p;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then no overlong form, no surrogate,
    // nothing past U+10FFFF.
    int len = 0;
    unsigned cp = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F, least = 0x80;
    if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F, least = 0x800;
    if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07, least = 0x10000;
    bool valid = len > 0 && end - p >= len;
    for (int i = 1; valid && i < len; ++i) {
      valid = (p[i] & 0xC0) == 0x80;
      cp = cp << 6 | (p[i] & 0x3F);
    }
    valid = valid && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) {  // a C0 control, DEL, or a byte of no valid sequence
      escape("\\x%02X", c);
      ++p;
      continue;
    }
    if (cp <= 0x9F || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
      escape("\\u{%04X}", cp);
    else
      out.append(reinterpret_cast<const char *>(p), std::size_t(len));
    p += len;
  }
  return out;
}

std::string excerpt(const char *begin, const char *end) {
  const std::size_t size = std::size_t(end - begin);
  if (size <= 80) return std::string(begin, end);
  std::size_t cut = 64;
  while (cut > 0 && (static_cast<unsigned char>(begin[cut]) & 0xC0) == 0x80) --cut;
  return std::string(begin, cut) + "... (" + std::to_string(size) + " bytes)";
}

UserError located(const std::string &path, std::int64_t line, std::int64_t column,
                  const std::string &what) {
  return UserError(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
}

namespace {

inline bool blank(char c) {
  // ' ', '\t', '\v', '\f': 0x20, 0x09, 0x0B, 0x0C
  const unsigned u = static_cast<unsigned char>(c);
  return u == 0x20 || (u <= 0x0C && ((1u << u) & 0x1A00u) != 0);
}

// The field must be followed by a character that cannot continue a number (a separator, a
// quote, a line end or the buffer's terminating NUL), so strtod stops at its end without a copy.
// Sets errno as strtod does (ERANGE for a number out of range).
bool real_field(const char *begin, const char *end, double *out) {
  if (begin == end) return false;
  // Plain decimals by std::from_chars (correctly rounded, as strtod is, and several times
  // faster); everything else (hexadecimal, a sign '+', inf, nan, out of range) by strtod.
  if ((*begin >= '0' && *begin <= '9') || *begin == '-' || *begin == '.') {
    double x;
    const std::from_chars_result r = std::from_chars(begin, end, x);
    // "0x10" gives 0 and stops at the x, so r.ptr differs from end and strtod gets the whole
    // field. "-inf" passes the first-character test but is not finite, so it goes there too.
    if (r.ec == std::errc() && r.ptr == end && std::isfinite(x)) {
      errno = 0;
      *out = x;
      return true;
    }
  }
  char *stop = nullptr;
  errno = 0;
  const double x = std::strtod(begin, &stop);
  // "1..5" stops at the second dot. When nothing converts, stop is begin, which differs from end
  // because the empty field has already returned.
  if (stop != end) return false;
  *out = x;
  return true;
}

// NA, as R and pandas write a missing value.
bool na_field(const char *begin, const char *end) {
  return end - begin == 2 && begin[0] == 'N' && begin[1] == 'A';
}

// A quoted field's text with its doubled quotes made single.
std::string unquoted(const char *begin, const char *end) {
  std::string s(begin, end);
  // The ++at steps over the quote that was kept, so four quotes in a row become two, not one.
  for (std::size_t at = 0; (at = s.find("\"\"", at)) != std::string::npos; ++at) s.erase(at, 1);
  return s;
}

}  // namespace

bool parse_real(const std::string &text, double *out) {
  // strtod skips leading white space by itself, so a value that starts with it has to be refused
  // before the call.
  if (text.empty() || blank(text[0]) || text[0] == '\n') return false;
  char *stop = nullptr;
  errno = 0;
  const double x = std::strtod(text.c_str(), &stop);
  // ERANGE also reports underflow, which is accepted with strtod's tiny or zero result. "1e999" is
  // refused, while a written "inf" passes because errno stays 0.
  if (*stop != '\0' || (errno == ERANGE && std::isinf(x))) return false;
  *out = x;
  return true;
}

RowReader::RowReader(const std::string &path, Cells kind, const ReadOptions &options,
                     std::int64_t max_cols)
    : path_(path == "-" ? std::string("standard input") : path),
      kind_(kind),
      index_col_(options.index_col),
      missing_(options.missing && kind == Cells::kReal),
      keep_(options.keep) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw UserError(path + ": cannot open: " + std::strerror(errno));
    own_fd_ = true;
  }
  buf_.resize((std::size_t(1) << 16) + 1);
  struct stat st;
  if (keep_ && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A regular file kept whole is mapped, read-only, when the zeros the kernel puts after
    // its end in the last page terminate it as buf_'s NUL does (its size is not a multiple
    // of the page); mapping pages of the page cache costs a tenth of copying them into new
    // memory. Else it is read into one buffer of its size.
    const std::size_t size = std::size_t(st.st_size);
    size_hint_ = size;
    const long page = sysconf(_SC_PAGESIZE);
    void *m = page > 0 && size % std::size_t(page) != 0
                  ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0)
                  : MAP_FAILED;
    if (m != MAP_FAILED) {
      map_ = static_cast<char *>(m);
      map_size_ = size;
      len_ = size;
      eof_ = true;
    } else {
      buf_.resize(size + (std::size_t(1) << 16) + 1);
    }
  }
  buf_[0] = '\0';

  // The first line with content: a header, or the first row.
  bool content = false;
  while (!content) {
    const char *b, *e;
    if (!next_line(&b, &e))
      throw located(path_, 1, 1,
                    kind == Cells::kText ? "empty file: no header and no rows"
                                         : "empty file: no numbers in it");
    content = split_line(b, e);
  }
  const std::int64_t count = std::int64_t(row_.size());
  bool header = options.header == Header::kYes;
  if (options.header == Header::kAuto) {
    // A header has no number in it; a line of numbers and text is a mistake in one of them.
    std::int64_t numbers = 0, first_text = -1;
    for (std::int64_t c = 0; c < count; ++c) {
      const Field &f = row_[std::size_t(c)];
      double ignored;
      if (real_field(f.begin, f.end, &ignored) || (missing_ && na_field(f.begin, f.end)))
        ++numbers;
      else if (f.begin != f.end && first_text < 0)
        first_text = c;
    }
    header = numbers == 0;
    if (!header && first_text >= 0 && !(options.index_col && first_text == 0))
      throw located(path_, line_, first_text + 1,
                    "not a number: '" + row_[std::size_t(first_text)].text() +
                        "' (the first line has numbers, so it is not a header; " +
                        options.settle + ")");
    if (!header && count > 1 && row_[0].begin == row_[0].end && numbers == count - 1)
      throw located(path_, line_, 1,
                    "empty field (a header of numbers after an empty index name, as pandas "
                    "writes for columns 0, 1, ...? " + options.settle + ")");
  }
  fields_ = count;
  cols_line_ = line_;
  if (header) {
    header_line_ = line_;
    index_ = options.index_col || (count > 1 && row_[0].begin == row_[0].end);
    if (index_) index_name_ = unquoted(row_[0].begin, row_[0].end);
    for (std::size_t c = index_ ? 1 : 0; c < row_.size(); ++c)
      names_.push_back(unquoted(row_[c].begin, row_[c].end));
  } else {
    index_ = options.index_col;
    pending_ = true;
  }
  cols_ = count - (index_ ? 1 : 0);
  if (cols_ < 1) throw located(path_, line_, 1, "no data columns: only the index column");
  if (cols_ > max_cols)
    throw located(path_, line_, max_cols + 1 + (index_ ? 1 : 0),
                  "more than " + std::to_string(max_cols) + " columns");
  if (header && !next_row())
    throw located(path_, line_after(), 1,
                  "no data rows after the header on line " + std::to_string(header_line_));
}

RowReader::~RowReader() {
  if (map_) munmap(map_, map_size_);
  if (own_fd_) close(fd_);
}

bool RowReader::next_line(const char **begin, const char **end) {
  for (;;) {
    char *const base = map_ ? map_ : buf_.data();
    char *const nl = static_cast<char *>(std::memchr(base + pos_, '\n', len_ - pos_));
    if (nl || (eof_ && pos_ < len_)) {
      char *b = base + pos_, *e = nl ? nl : base + len_;
      if (e - b > kMaxLine)
        throw located(path_, line_ + 1, 1,
                      "line longer than " + std::to_string(kMaxLine >> 20) +
                          " MiB: not a table of numbers");
      pos_ = nl ? std::size_t(nl + 1 - base) : len_;
      ++line_;
      if (line_ == 1 && e - b >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0) b += 3;
      if (e > b && e[-1] == '\r') --e;
      line_begin_ = std::size_t(b - base);
      *begin = b;
      *end = e;
      return true;
    }
    if (eof_) return false;
    // Keep the unfinished line, and read more after it.
    if (std::int64_t(len_ - pos_) > kMaxLine)
      throw located(path_, line_ + 1, 1,
                    "line longer than " + std::to_string(kMaxLine >> 20) +
                        " MiB: not a table of numbers");
    constexpr std::size_t kChunk = std::size_t(1) << 16;
    if (keep_) {  // every line kept: the buffer grows
      if (buf_.size() - 1 - len_ < kChunk) buf_.resize(2 * buf_.size());
    } else {
      std::memmove(base, base + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
      if (buf_.size() - 1 - len_ < kChunk)
        buf_.resize(std::min(2 * buf_.size(), std::size_t(kMaxLine) + 2 * kChunk + 1));
    }
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data() + len_, buf_.size() - 1 - len_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw UserError(path_ + ": cannot read: " + std::strerror(errno));
    if (got == 0) eof_ = true;
    len_ += std::size_t(got);
    buf_[len_] = '\0';
  }
}

bool RowReader::split_line(const char *p, const char *end) {
  const char *q = p;
  while (q < end && blank(*q)) ++q;
  if (q == end) return false;
  if (*q == '#') {
    // A comment only where no row can start with '#' (see table.h).
    if (fields_ == 0) {
      if (!index_col_) return false;
    } else if (!index_ && kind_ != Cells::kText) {
      bool row = false;
      try {
        row = split_fields(p, end) && std::int64_t(row_.size()) == fields_ && fields_ > 1;
      } catch (const UserError &) {
        row = false;  // an unterminated quote: text, not a row
      }
      for (std::int64_t c = 1; row && c < fields_; ++c) {
        double ignored;
        const Field &f = row_[std::size_t(c)];
        row = real_field(f.begin, f.end, &ignored);
      }
      if (row)
        throw located(path_, line_, 1,
                      "'" + row_[0].text() + "' starts with '#' but the line reads as a row (" +
                          std::to_string(fields_) + " fields as on line " +
                          std::to_string(cols_line_) +
                          ", numbers after the first): it is neither skipped as a comment nor "
                          "read as a row. If the first column holds row names, mark it as an "
                          "index (an empty first field in the header, or --index-col); if it is "
                          "a comment, delete it or add words that are not numbers");
      return false;
    }
  }
  if (fields_ == 0) comma_ = std::memchr(p, ',', std::size_t(end - p)) != nullptr;
  return split_fields(p, end);
}

bool RowReader::split_fields(const char *p, const char *end) {
  split_into(p, end, &row_);
  return true;
}

void RowReader::split_into(const char *p, const char *end, std::vector<Field> *row) const {
  // The fields are written through a pointer held here, into the room of the row before (which
  // usually had as many), the vector's size set once at the end: a push_back per field would
  // reload the vector's end from memory each time.
  Field *out = row->data();
  std::size_t count = 0, room = row->size();
  const auto put = [&](const Field &f) {
    if (count == room) {
      row->resize(std::max<std::size_t>(16, 2 * room));
      out = row->data();
      room = row->size();
    }
    out[count++] = f;
  };
  const char *q = p;
  while (q < end && blank(*q)) ++q;
  if (!comma_) {
    while (q < end) {
      const char *b = q;
      while (q < end && !blank(*q)) ++q;
      put({b, q});
      while (q < end && blank(*q)) ++q;
    }
    if (count != room) row->resize(count);
    return;
  }
  q = p;
  for (;;) {
    while (q < end && blank(*q)) ++q;
    Field f{q, q};
    if (q < end && *q == '"') {
      f.begin = ++q;
      while (q < end && !(*q == '"' && (q + 1 == end || q[1] != '"'))) q += (*q == '"') ? 2 : 1;
      if (q >= end) throw located(path_, line_, std::int64_t(count) + 1, "unterminated quote");
      f.end = q++;
      while (q < end && blank(*q)) ++q;
      if (q < end && *q != ',')
        throw located(path_, line_, std::int64_t(count) + 1, "text after the closing quote");
    } else {
      // The field runs to the next comma (memchr's word-at-a-time search for a long one).
      const char *c = q;
      while (c < end && c < q + 16 && *c != ',') ++c;
      if (c < end && *c != ',') {
        c = static_cast<const char *>(std::memchr(c, ',', std::size_t(end - c)));
        if (!c) c = end;
      }
      q = c;
      f.end = q;
      while (f.end > f.begin && blank(f.end[-1])) --f.end;
    }
    put(f);
    if (q >= end) break;
    ++q;  // the comma
  }
  if (count != room) row->resize(count);
}

bool RowReader::next_row() {
  for (;;) {
    const char *b, *e;
    if (!next_line(&b, &e)) return false;
    if (split_line(b, e)) break;
  }
  pending_ = true;
  return true;
}

// The fields of the row just split, which must be as many as the first row's; a ragged row
// is pointed at its first missing field, or at the first one too many.
std::int64_t RowReader::fields_of_row() const {
  const std::int64_t count = std::int64_t(row_.size());
  if (count != fields_) {
    const std::string where = header_line_ ? "in the header on line " : "on line ";
    throw located(path_, line_, std::min(count, fields_) + 1,
                  "ragged row: " + std::to_string(count) + (count == 1 ? " field" : " fields") +
                      ", expected " + std::to_string(fields_) + " as " + where +
                      std::to_string(cols_line_));
  }
  return count;
}

std::int64_t RowReader::read(std::int64_t max_rows, std::vector<double> *reals,
                             std::vector<std::int32_t> *ints, std::vector<std::int64_t> *lines,
                             std::vector<std::string> *index) {
  std::int64_t got = 0;
  while (got < max_rows && (pending_ || next_row())) {
    pending_ = false;
    const std::int64_t count = fields_of_row();
    const std::int64_t skip = index_ ? 1 : 0;
    for (std::int64_t c = skip; c < count; ++c) {
      const Field &f = row_[std::size_t(c)];
      if (missing_ && (f.begin == f.end || na_field(f.begin, f.end))) {
        reals->push_back(std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      if (f.begin == f.end) throw located(path_, line_, c + 1, "empty field");
      if (kind_ == Cells::kReal) {
        double x;
        if (!real_field(f.begin, f.end, &x))
          throw located(path_, line_, c + 1, "not a number: '" + f.text() + "'");
        if (errno == ERANGE && std::isinf(x))
          throw located(path_, line_, c + 1,
                        "number out of the range of double: '" + f.text() + "'");
        reals->push_back(x);
      } else {
        char *after = nullptr;
        errno = 0;
        const long long v = std::strtoll(f.begin, &after, 10);
        if (after != f.end) {
          double x;
          const bool number = real_field(f.begin, f.end, &x);
          throw located(
              path_, line_, c + 1,
              std::string(number ? "not an integer: '" : "not a number: '") + f.text() + "'");
        }
        if (errno == ERANGE || v < -2147483647LL - 1 || v > 2147483647LL)
          throw located(
              path_, line_, c + 1,
              "integer outside the int32 range [-2147483648, 2147483647]: '" + f.text() + "'");
        ints->push_back(std::int32_t(v));
      }
    }
    if (index && index_) index->push_back(unquoted(row_[0].begin, row_[0].end));
    if (lines) lines->push_back(line_);
    ++rows_;
    ++got;
  }
  return got;
}

std::int64_t RowReader::read_text(std::int64_t max_rows, std::vector<std::string> *texts,
                                  std::vector<std::int64_t> *lines) {
  std::int64_t got = 0;
  while (got < max_rows && (pending_ || next_row())) {
    pending_ = false;
    const std::int64_t count = fields_of_row();
    for (std::int64_t c = index_ ? 1 : 0; c < count; ++c)
      texts->push_back(unquoted(row_[std::size_t(c)].begin, row_[std::size_t(c)].end));
    if (lines) lines->push_back(line_);
    ++rows_;
    ++got;
  }
  return got;
}

const RowReader::Field *RowReader::next_fields() {
  if (!pending_ && !next_row()) return nullptr;
  pending_ = false;
  fields_of_row();
  ++rows_;
  return row_.data() + (index_ ? 1 : 0);
}

void RowReader::fields_at(std::size_t offset, std::vector<Field> *fields) const {
  const char *const base = map_ ? map_ : buf_.data();
  const char *const b = base + offset;
  const char *nl = static_cast<const char *>(std::memchr(b, '\n', len_ - offset));
  const char *e = nl ? nl : base + len_;
  if (e > b && e[-1] == '\r') --e;
  split_into(b, e, fields);
  if (index_) fields->erase(fields->begin());
}

std::int64_t RowReader::line_at(std::size_t offset) const {
  const char *const base = map_ ? map_ : buf_.data();
  std::int64_t line = 1;
  for (const char *p = base, *end = base + std::min(offset, len_);
       (p = static_cast<const char *>(std::memchr(p, '\n', std::size_t(end - p)))) != nullptr;
       ++p)
    ++line;
  return line;
}

Table read_table(const std::string &path, Cells kind, std::int64_t max_rows,
                 std::int64_t max_cols, const ReadOptions &options) {
  RowReader r(path, kind, options, max_cols);
  Table t;
  t.path = r.path();
  t.cols = r.cols();
  t.header_line = r.header_line();
  t.names = r.names();
  t.has_index = r.has_index();
  while (r.read(std::int64_t(1) << 16, &t.reals, &t.ints, &t.line_of,
                r.has_index() ? &t.index : nullptr) > 0) {
    if (r.rows_read() > max_rows)
      throw located(t.path, t.line_of[std::size_t(max_rows)], 1,
                    "more than " + std::to_string(max_rows) + " rows");
  }
  t.rows = r.rows_read();
  t.last_line = r.line_after() - 1;
  return t;
}

namespace {

// Where `names` (what a file calls the data's columns: a header, or the index of a design) and
// the data's header both name the columns, the position in `names` of each data column, in
// the data's order; empty where they go by position: either has no names, or either's names
// are all whole numbers (pandas' 0, 1, 2, ...). Names that repeat, or that the two do not
// share, are an error naming them.
std::vector<std::int64_t> by_name(const std::vector<std::string> &names, const std::string &path,
                                  std::int64_t line, const char *where,
                                  const std::vector<std::string> &data_names,
                                  const std::string &data_path) {
  const auto numbered = [](const std::vector<std::string> &v) {
    return std::all_of(v.begin(), v.end(), [](const std::string &x) {
      return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
    });
  };
  if (names.empty() || data_names.empty() || names.size() != data_names.size() ||
      names == data_names || numbered(names) || numbered(data_names))
    return {};
  const auto repeated = [](const std::vector<std::string> &v) -> const std::string * {
    std::vector<std::string> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i] == sorted[i - 1]) return &*std::find(v.begin(), v.end(), sorted[i]);
    return nullptr;
  };
  if (const std::string *r = repeated(names))
    throw located(path, line, 1, std::string(where) + " names the column '" + *r + "' twice");
  if (const std::string *r = repeated(data_names))
    throw UserError(data_path + ": the column name '" + *r + "' appears twice, so " + path +
                    " cannot be matched to it by name");
  std::vector<std::int64_t> from;
  for (const std::string &name : data_names) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end())
      throw located(path, line, 1,
                    std::string(where) + " does not name the column '" + name + "' of " +
                        data_path + " (names of the columns must be the data's, in any order)");
    from.push_back(at - names.begin());
  }
  return from;
}

}  // namespace

void match_labels_to_columns(Table *labels, const std::vector<std::string> &data_names,
                             const std::string &data_path) {
  const std::vector<std::int64_t> from = by_name(labels->names, labels->path, labels->header_line,
                                                 "its header", data_names, data_path);
  if (from.empty()) return;
  const std::int64_t n = labels->cols;
  std::vector<std::int32_t> ints(labels->ints.size());
  for (std::int64_t m = 0; m < labels->rows; ++m)
    for (std::int64_t k = 0; k < n; ++k)
      ints[std::size_t(m * n + k)] = labels->ints[std::size_t(m * n + from[std::size_t(k)])];
  labels->ints.swap(ints);
  labels->names = data_names;
}

void match_rows_to_columns(Table *design, const std::vector<std::string> &data_names,
                           const std::string &data_path) {
  if (!design->has_index) return;
  const std::vector<std::int64_t> from =
      by_name(design->index, design->path, design->header_line ? design->header_line : 1,
              "its index column", data_names, data_path);
  if (from.empty()) return;
  const std::int64_t p = design->cols;
  std::vector<double> reals(design->reals.size());
  std::vector<std::int64_t> lines(design->line_of.size());
  for (std::size_t k = 0; k < from.size(); ++k) {
    for (std::int64_t c = 0; c < p; ++c)
      reals[k * std::size_t(p) + std::size_t(c)] =
          design->reals[std::size_t(from[k] * p + c)];
    lines[k] = design->line_of[std::size_t(from[k])];
  }
  design->reals.swap(reals);
  design->line_of.swap(lines);
  design->index = data_names;
}

}  // namespace korval_cli
