#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "table.h"

namespace korval_cli {

namespace {

// The temporary file to remove if a signal ends the program; a fixed buffer, since the
// handler may only make async-signal-safe calls.
char g_temp[4096];
volatile std::sig_atomic_t g_have_temp = 0;

extern "C" void remove_temp_and_die(int sig) {
  if (g_have_temp) unlink(g_temp);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

Output::Output(const std::string &path) : path_(path) {
  if (path.empty()) {
    file_ = stdout;
    return;
  }
  if (path.size() + 16 >= sizeof g_temp) throw UserError(path + ": path too long");
  temp_ = path + ".tmp-XXXXXX";
  const int fd = mkstemp(&temp_[0]);
  if (fd < 0) throw UserError(path + ": cannot create a file beside it: " + std::strerror(errno));
  std::memcpy(g_temp, temp_.c_str(), temp_.size() + 1);
  g_have_temp = 1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, remove_temp_and_die);
  // mkstemp creates the file private to its owner; give the table the permissions a newly
  // created file would have.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "w");
  if (!file_) {
    const int err = errno;
    close(fd);
    discard();
    throw UserError(path + ": cannot write: " + std::strerror(err));
  }
}

Output::~Output() {
  if (!committed_ && !temp_.empty()) {
    if (file_) std::fclose(file_);
    discard();
  }
}

void Output::discard() {
  g_have_temp = 0;
  unlink(temp_.c_str());
}

void Output::fail(const char *what) {
  const int err = errno;
  throw UserError((path_.empty() ? std::string("standard output") : path_) + ": " + what + ": " +
                  std::strerror(err));
}

void Output::write(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail("cannot write");
}

void Output::commit() {
  if (std::fflush(file_) != 0) fail("cannot write");
  if (temp_.empty()) {
    committed_ = true;
    return;
  }
  std::FILE *f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) fail("cannot write");
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace");
  g_have_temp = 0;
  committed_ = true;
}

void append_header(std::string *out, const char *prefix, std::int64_t count) {
  for (std::int64_t c = 0; c < count; ++c) {
    if (c) *out += ',';
    *out += prefix;
    *out += std::to_string(c + 1);
  }
  *out += '\n';
}

void append_rows(std::string *out, const double *table, std::int64_t rows, std::int64_t cols) {
  char buf[32];
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t c = 0; c < cols; ++c) {
      const int len = std::snprintf(buf, sizeof buf, "%s%.17g", c ? "," : "", table[i + c * rows]);
      out->append(buf, std::size_t(len));
    }
    *out += '\n';
  }
}

}  // namespace korval_cli
