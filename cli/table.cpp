#include "table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korval_cli {

UserError located(const std::string &path, std::int64_t line, std::int64_t column,
                  const std::string &what) {
  return UserError(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
}

namespace {

std::string read_file(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) throw UserError(path + ": cannot open: " + std::strerror(errno));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, got);
    if (got < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw UserError(path + ": cannot read: " + std::strerror(err));
  return text;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

struct Field {
  const char *begin, *end;
  std::string text() const { return std::string(begin, end); }
};

// The field must be followed by a character that cannot continue a number (a separator, a
// quote, a line end or the string's terminating NUL), so strtod and strtoll stop at its end
// without a copy.
bool real_field(const Field &f, double *out) {
  if (f.begin == f.end) return false;
  char *stop = nullptr;
  errno = 0;
  const double x = std::strtod(f.begin, &stop);
  if (stop != f.end) return false;
  *out = x;
  return true;
}

enum class Split { kUnknown, kComma, kBlank };

}  // namespace

bool parse_real(const std::string &text, double *out) {
  if (text.empty() || blank(text[0]) || text[0] == '\n') return false;
  char *stop = nullptr;
  errno = 0;
  const double x = std::strtod(text.c_str(), &stop);
  if (*stop != '\0' || (errno == ERANGE && std::isinf(x))) return false;
  *out = x;
  return true;
}

Table read_table(const std::string &path, Cells kind, std::int64_t max_rows,
                 std::int64_t max_cols) {
  const std::string text = read_file(path);
  Table t;
  t.path = path;
  const char *const base = text.c_str();
  const char *const stop = base + text.size();
  const char *p = base;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) p += 3;  // a UTF-8 byte order mark
  Split split = Split::kUnknown;
  std::int64_t line = 0, cols_line = 0;
  bool seen_content = false;
  std::vector<Field> fields;

  while (p < stop) {
    ++line;
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', std::size_t(stop - p)));
    const char *end = eol ? eol : stop;
    const char *next = eol ? eol + 1 : stop;
    if (end > p && end[-1] == '\r') --end;
    const char *q = p;
    while (q < end && blank(*q)) ++q;
    if (q == end || *q == '#') {
      p = next;
      continue;
    }
    if (split == Split::kUnknown)
      split = std::memchr(p, ',', std::size_t(end - p)) ? Split::kComma : Split::kBlank;

    fields.clear();
    if (split == Split::kBlank) {
      while (q < end) {
        const char *b = q;
        while (q < end && !blank(*q)) ++q;
        fields.push_back({b, q});
        while (q < end && blank(*q)) ++q;
      }
    } else {
      q = p;
      for (;;) {
        while (q < end && blank(*q)) ++q;
        Field f{q, q};
        if (q < end && *q == '"') {
          f.begin = ++q;
          while (q < end && !(*q == '"' && (q + 1 == end || q[1] != '"'))) q += (*q == '"') ? 2 : 1;
          if (q >= end)
            throw located(path, line, std::int64_t(fields.size()) + 1, "unterminated quote");
          f.end = q++;
          while (q < end && blank(*q)) ++q;
          if (q < end && *q != ',')
            throw located(path, line, std::int64_t(fields.size()) + 1,
                          "text after the closing quote");
        } else {
          while (q < end && *q != ',') ++q;
          f.end = q;
          while (f.end > f.begin && blank(f.end[-1])) --f.end;
        }
        fields.push_back(f);
        if (q >= end) break;
        ++q;  // the comma
      }
    }
    const std::int64_t count = std::int64_t(fields.size());
    if (count > max_cols)
      throw located(path, line, max_cols + 1, "more than " + std::to_string(max_cols) + " columns");

    if (!seen_content) {
      seen_content = true;
      t.cols = count;
      cols_line = line;
      // An empty field is a fault of a data line, not the mark of a header.
      double ignored;
      bool numeric = true;
      for (const Field &f : fields)
        numeric = numeric && (f.begin == f.end || real_field(f, &ignored));
      if (!numeric) {
        t.header_line = line;
        p = next;
        continue;
      }
    }
    if (count != t.cols) {
      // Point at the first missing field, or at the first one too many.
      const std::string where = t.header_line ? "in the header on line " : "on line ";
      throw located(path, line, std::min(count, t.cols) + 1,
                    "ragged row: " + std::to_string(count) + (count == 1 ? " field" : " fields") +
                        ", expected " + std::to_string(t.cols) + " as " + where +
                        std::to_string(cols_line));
    }
    if (t.rows == max_rows)
      throw located(path, line, 1, "more than " + std::to_string(max_rows) + " rows");

    for (std::int64_t c = 0; c < count; ++c) {
      const Field &f = fields[std::size_t(c)];
      if (f.begin == f.end) throw located(path, line, c + 1, "empty field");
      if (kind == Cells::kReal) {
        double x;
        if (!real_field(f, &x))
          throw located(path, line, c + 1, "not a number: '" + f.text() + "'");
        if (errno == ERANGE && std::isinf(x))
          throw located(path, line, c + 1, "number out of the range of double: '" + f.text() + "'");
        t.reals.push_back(x);
      } else {
        char *after = nullptr;
        errno = 0;
        const long long v = std::strtoll(f.begin, &after, 10);
        if (after != f.end) {
          double x;
          const bool number = real_field(f, &x);
          throw located(
              path, line, c + 1,
              std::string(number ? "not an integer: '" : "not a number: '") + f.text() + "'");
        }
        if (errno == ERANGE || v < -2147483647LL - 1 || v > 2147483647LL)
          throw located(
              path, line, c + 1,
              "integer outside the int32 range [-2147483648, 2147483647]: '" + f.text() + "'");
        t.ints.push_back(std::int32_t(v));
      }
    }
    t.line_of.push_back(line);
    ++t.rows;
    p = next;
  }
  t.last_line = line;
  if (t.rows == 0) {
    if (!seen_content) throw located(path, 1, 1, "empty file: no numbers in it");
    throw located(path, t.line_after(), 1,
                  "no data rows after the header on line " + std::to_string(t.header_line));
  }
  return t;
}

}  // namespace korval_cli
