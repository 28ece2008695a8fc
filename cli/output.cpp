#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "table.h"

namespace korval_cli {

namespace {

// The named temporary file to remove if a signal ends the program; a fixed buffer, since the
// handler may only make async-signal-safe calls.
char g_temp[4096];
volatile sig_atomic_t g_have_temp = 0;
// SIGBUS too: an input file mapped whole (RowReader with keep) that another program truncates
// during the run faults where its pages were.
const int kSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGBUS};

extern "C" void remove_temp_and_die(int sig) {
  if (g_have_temp) unlink(g_temp);
  if (sig == SIGBUS) {
    static const char kBus[] =
        "korval: SIGBUS (bus error): a mapped input file may have been cut short by another "
        "program during the run\n";
    ssize_t ignored = write(STDERR_FILENO, kBus, sizeof kBus - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks the signals above while a file is put in place, so that none can come between.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Restores the saved mask instead of unblocking, so a signal the caller had blocked stays
  // blocked; one that arrived meanwhile is delivered here.
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// "a/t.csv" gives "a", "/t.csv" gives "/", and "t.csv" gives ".", so the result can always be
// opened as a directory.
std::string dir_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// write() may take only part of the data, so this loops over the rest and retries when
// interrupted. The outcome goes to *err, 0 meaning all was written.
void write_all(int fd, const char *p, std::size_t size, int *err) {
  while (size > 0) {
    const ssize_t put = ::write(fd, p, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return;
    }
    p += put;
    size -= std::size_t(put);
  }
  *err = 0;
}

// The kernel's protected_symlinks rule, which open(2) applies where the sysctl is set: a
// symlink in a sticky, world-writable directory is followed only by its owner, or when its
// owner is the directory's. `link` is the path of a symlink, `st` its lstat.
void check_protected_link(const std::string &path, const std::string &link, const struct stat &st) {
  const std::string dir = dir_of(link);
  struct stat ds;
  if (stat(dir.c_str(), &ds) != 0) return;  // the link was just found there
  if ((ds.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return;
  if (st.st_uid == geteuid() || st.st_uid == ds.st_uid) return;
  throw UserError(path + ": not followed: the symbolic link " + link + " is owned by uid " +
                  std::to_string(st.st_uid) + ", in the sticky, world-writable directory " + dir +
                  " (owned by uid " + std::to_string(ds.st_uid) +
                  "); such a link is followed only by its owner or where it is the directory "
                  "owner's (the kernel's protected_symlinks rule)");
}

// A name beside `target` for a temporary link: `.NAME.korval-` and 16 random hexadecimal digits
// (the name cut so that the whole stays within NAME_MAX).
std::string random_name_beside(const std::string &target) {
  std::uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    // No entropy yet (early boot): the clock and the pid; the name is taken exclusively anyway.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    static std::uint64_t counter = 0;
    bits = (std::uint64_t(ts.tv_nsec) ^ (std::uint64_t(ts.tv_sec) << 30) ^
            (std::uint64_t(getpid()) << 44)) + 0x9E3779B97F4A7C15ull * ++counter;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return dir_of(target) + "/." + base_of(target).substr(0, 200) + ".korval-" + hex;
}

}  // namespace

void install_signal_handlers() {
  for (int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // The flag is tested first because sa_handler is meaningful only without SA_SIGINFO.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = remove_temp_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

Output::Output(const std::string &path, const std::vector<std::string> &inputs)
    : path_(path.empty() || path == "-" ? std::string("standard output") : path) {
  if (path.empty() || path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  // The file meant: the chain of symlinks followed to its end (which need not exist yet), once,
  // here: the table replaces the file the path names when the run starts, wherever the links
  // point later.
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) throw UserError(path + ": too many levels of symbolic links");
    check_protected_link(path, target, st);
    std::vector<char> buf(4096);
    const ssize_t len = readlink(target.c_str(), buf.data(), buf.size() - 1);
    if (len < 0) throw UserError(path + ": cannot read the link: " + std::strerror(errno));
    const std::string link(buf.data(), std::size_t(len));
    target = link[0] == '/' ? link : dir_of(target) + "/" + link;
  }
  // What it is, decided by the file itself (fstat), never by its path: /dev/shm/o.csv is a
  // regular file like any other, and /dev/null is not one.
  struct stat st;
  bool exists = false;
  {
    const int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (probe >= 0) {
      exists = fstat(probe, &st) == 0;
      const int err = errno;
      close(probe);
      if (!exists) throw UserError(path + ": cannot open: " + std::strerror(err));
    } else if (errno != ENOENT) {
      throw UserError(path + ": cannot open: " + std::strerror(errno));
    }
  }
  if (exists) {
    for (const std::string &in : inputs) {
      struct stat is;
      const bool got = in == "-" ? fstat(STDIN_FILENO, &is) == 0 : stat(in.c_str(), &is) == 0;
      if (got && same_file(st, is))
        throw UserError("korval: --out " + path + " is the input " +
                        (in == "-" ? std::string("(standard input)") : in) +
                        "; writing the table there would destroy it");
    }
    struct stat so;
    if (fstat(STDOUT_FILENO, &so) == 0 && same_file(st, so)) {
      fd_ = STDOUT_FILENO;  // /dev/stdout, /proc/self/fd/1: the file the shell opened
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device, a FIFO, a socket: written as it is.
      fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) throw UserError(path + ": cannot open for writing: " + std::strerror(errno));
      own_fd_ = true;
      struct stat now;
      if (fstat(fd_, &now) != 0 || !same_file(now, st) || S_ISREG(now.st_mode))
        throw UserError(path + ": replaced by another file while it was opened");
      return;
    }
    struct stat ts;
    if (stat(target.c_str(), &ts) != 0 || !same_file(ts, st))
      throw UserError(path + ": replaced by another file while it was opened");
    if (access(target.c_str(), W_OK) != 0)
      throw UserError(path + ": cannot replace it: " + std::strerror(errno));
  }
  target_ = target;
  const std::string dir = dir_of(target);
  // KORVAL_NAMED_TEMPORARY=1 takes the path of a filesystem without O_TMPFILE (for its tests).
  const char *named = std::getenv("KORVAL_NAMED_TEMPORARY");
  if (named && std::strcmp(named, "1") == 0) {
    fd_ = -1;
    errno = EOPNOTSUPP;
  } else {
    fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  }
  if (fd_ >= 0) {
    unnamed_ = true;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    temp_ = dir + "/." + base_of(target).substr(0, 200) + ".korval-XXXXXX";
    if (temp_.size() >= sizeof g_temp) throw UserError(path + ": path too long");
    {
      SignalsHeld held;  // the name is known to the handler before the file exists
      std::memcpy(g_temp, temp_.c_str(), temp_.size() + 1);
      fd_ = mkstemp(g_temp);
      if (fd_ >= 0) {
        temp_ = g_temp;
        g_have_temp = 1;
      }
    }
  }
  if (fd_ < 0) {
    const int err = errno;
    temp_.clear();
    throw UserError(path + ": cannot create a file beside it: " + std::strerror(err));
  }
  own_fd_ = true;
  if (exists) {
    fchmod(fd_, st.st_mode & 07777);
    if (geteuid() == 0 && fchown(fd_, st.st_uid, st.st_gid) == 0) fchmod(fd_, st.st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
}

Output::~Output() {
  if (own_fd_ && fd_ >= 0) close(fd_);
  if (!committed_ && !temp_.empty()) {
    unlink(temp_.c_str());
    g_have_temp = 0;
  }
}

void Output::fail(const char *what, int err) {
  throw UserError(path_ + ": " + what + ": " + std::strerror(err));
}

void Output::write(const std::string &text) {
  int err;
  write_all(fd_, text.data(), text.size(), &err);
  if (err) fail("cannot write", err);
}

void Output::commit() {
  if (target_.empty()) {
    if (own_fd_) {
      const int fd = fd_;
      fd_ = -1;
      if (close(fd) != 0) fail("cannot write", errno);
    }
    committed_ = true;
    return;
  }
  if (fsync(fd_) != 0 && errno != EINVAL) fail("cannot write", errno);
  SignalsHeld held;
  if (unnamed_) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    const auto link_to = [&](const std::string &name) {
      if (linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
      if (errno == EEXIST) return EEXIST;
      if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
      return errno;
    };
    int err = link_to(target_);  // a new file appears complete, at once
    if (err == EEXIST) {
      // Over an existing file: linked in beside it under a random name, taken exclusively
      // (linkat never replaces a name), then renamed over it.
      for (int attempt = 0; err == EEXIST && attempt < 100; ++attempt) {
        temp_ = random_name_beside(target_);
        err = link_to(temp_);
      }
      if (err) {
        temp_.clear();
        fail("cannot replace", err);
      }
      if (rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot replace", errno);
    } else if (err) {
      fail("cannot create", err);
    }
  } else if (rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("cannot replace", errno);
  }
  g_have_temp = 0;
  temp_.clear();
  committed_ = true;
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) fail("cannot write", errno);
}

namespace {

// A CSV field as written: quoted when it would not read back as itself.
void append_field(std::string *out, const std::string &text) {
  // A '#' matters only in first place, while a blank matters at either end. Empty text stays
  // unquoted, and is tested first because front() and back() need a character.
  bool quote = text.empty() ? false : (text.front() == ' ' || text.back() == ' ' || text[0] == '#');
  for (char c : text) quote = quote || c == ',' || c == '"' || c == '\n' || c == '\r' || c == '\t';
  if (!quote) {
    *out += text;
    return;
  }
  *out += '"';
  for (char c : text) {
    // Inner quotes are doubled: a"b is written as "a""b".
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

}  // namespace

void append_header(std::string *out, const char *prefix, std::int64_t count,
                   const std::string *index_name) {
  if (index_name) {
    append_field(out, *index_name);
    *out += ',';
  }
  for (std::int64_t c = 0; c < count; ++c) {
    if (c) *out += ',';
    *out += prefix;
    *out += std::to_string(c + 1);
  }
  *out += '\n';
}

std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

void append_number(std::string *out, double value) {
  if (value != value) {  // std::to_chars writes a NaN with its sign bit set as "-nan"
    *out += "nan";
    return;
  }
  char buf[32];
  out->append(buf, std::size_t(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

std::string number(double value) {
  std::string text;
  append_number(&text, value);
  return text;
}

std::string count(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 0x1p53)
    return std::to_string(static_cast<std::int64_t>(value));
  return number(value);
}

void append_rows(std::string *out, const double *table, std::int64_t rows, std::int64_t cols,
                 const std::string *index) {
  for (std::int64_t i = 0; i < rows; ++i) {
    if (index) {
      append_field(out, index[i]);
      *out += ',';
    }
    for (std::int64_t c = 0; c < cols; ++c) {
      if (c) *out += ',';
      append_number(out, table[i + c * rows]);
    }
    *out += '\n';
  }
}

}  // namespace korval_cli
