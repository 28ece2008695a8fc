// Running the built `korval` as a user does: in a child process, with its standard streams,
// signal dispositions and limits set as a shell, nohup or a pipeline would set them.
#ifndef KORVAL_CLI_TESTS_CLI_TESTING_H_
#define KORVAL_CLI_TESTS_CLI_TESTING_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cli_testing {

namespace fs = std::filesystem;

// A fresh directory (in `parent`, by default the temporary directory), removed with everything
// in it.
class TempDir {
 public:
  explicit TempDir(const fs::path &parent = fs::temp_directory_path()) {
    std::string pattern = (parent / "korval-cli-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) std::abort();
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }
  const fs::path &path() const { return path_; }

  // Every name in the directory, hidden ones (a named temporary) included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out, err;
  long max_rss_kb = 0;
};

// How the child is started.
struct Launch {
  std::string library;               // KORVAL_LIBRARY; unset when empty
  std::string stdin_path;            // standard input; /dev/null when empty
  std::string stdout_path;           // standard output; captured when empty
  std::vector<int> ignored_signals;  // SIG_IGN on entry, as nohup or `cmd &` leave them
  rlim_t address_space = 0;          // RLIMIT_AS, when not 0
  bool named_temporary = false;      // as on a filesystem without O_TMPFILE
};

// A running korval.
class Child {
 public:
  Child(const std::vector<std::string> &args, const Launch &launch = Launch())
      : stdout_captured_(launch.stdout_path.empty()) {
    out_ = capture_ / "stdout";
    err_ = capture_ / "stderr";
    const std::string in = launch.stdin_path.empty() ? "/dev/null" : launch.stdin_path;
    const std::string out = stdout_captured_ ? out_ : launch.stdout_path;
    pid_ = fork();
    if (pid_ == 0) {
      const int i = open(in.c_str(), O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      if (launch.library.empty())
        unsetenv("KORVAL_LIBRARY");
      else
        setenv("KORVAL_LIBRARY", launch.library.c_str(), 1);
      if (launch.named_temporary)
        setenv("KORVAL_NAMED_TEMPORARY", "1", 1);
      else
        unsetenv("KORVAL_NAMED_TEMPORARY");
      for (int sig : launch.ignored_signals) signal(sig, SIG_IGN);
      if (launch.address_space) {
        const struct rlimit lim = {launch.address_space, launch.address_space};
        setrlimit(RLIMIT_AS, &lim);
      }
      std::vector<char *> argv{const_cast<char *>(KORVAL_CLI_PATH)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(KORVAL_CLI_PATH, argv.data());
      _exit(127);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void send(int sig) const { kill(pid_, sig); }

  // Whether it is still running after `seconds`.
  bool running_after(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status;
      const pid_t got = wait4(pid_, &status, WNOHANG, &usage_);
      if (got == pid_) {
        record(status);
        return false;
      }
      usleep(2000);
    }
    return true;
  }

  Outcome wait() {
    if (!waited_) {
      int status = 0;
      wait4(pid_, &status, 0, &usage_);
      record(status);
    }
    result_.out = stdout_captured_ ? read_file(out_) : std::string();
    result_.err = read_file(err_);
    result_.max_rss_kb = usage_.ru_maxrss;
    return result_;
  }

 private:
  void record(int status) {
    waited_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  TempDir capture_;
  std::string out_, err_;
  bool stdout_captured_;
  pid_t pid_ = -1;
  bool waited_ = false;
  struct rusage usage_ = {};
  Outcome result_;
};

// Whether the main thread of process `pid` is blocked in read(2) on a descriptor of the file
// `path` (from /proc/PID/syscall, which says "running" while it runs).
inline bool blocked_reading(pid_t pid, const std::string &path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/syscall");
  long number = -1;
  std::string fd;
  if (!(in >> number >> fd) || number != SYS_read) return false;
  std::error_code ec;
  const fs::path file =
      fs::read_symlink(proc + "/fd/" + std::to_string(std::strtol(fd.c_str(), nullptr, 16)), ec);
  return !ec && file == fs::path(path);
}

// Runs korval with `args` to its end; KORVAL_LIBRARY is unset unless `library` is given, so
// the program finds KORVAL.so beside itself.
inline Outcome run_korval(const std::vector<std::string> &args, const std::string &library = "") {
  Launch launch;
  launch.library = library;
  return Child(args, launch).wait();
}

inline Outcome run_korval(const std::vector<std::string> &args, const Launch &launch) {
  return Child(args, launch).wait();
}

}  // namespace cli_testing

#endif  // KORVAL_CLI_TESTS_CLI_TESTING_H_
