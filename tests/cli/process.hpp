#pragma once
// Running a built binary from a test: arguments passed as a vector (no shell), standard output and
// standard error captured in files of a scratch directory, the logging variables removed unless the
// caller sets them.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvo_test {

struct Outcome {
  int status = -1;  // exit status; -1 when the process died from a signal
  std::string out;
  std::string err;
  int signal = 0;  // the signal the process died from, 0 when it exited
};

// Where the child's standard output goes: a file of the scratch directory (read back into `out`), a
// device that refuses every write for want of space, or a pipe whose reading end is already closed.
enum class StandardOutput { File, DeviceFull, ClosedPipe };

// What the child inherits for SIGPIPE.
enum class BrokenPipeSignal { Default, Ignored, Blocked };

// How run_binary sets up the child beyond its arguments.
struct RunSetup {
  std::vector<std::string> env;  // "NAME=value", added after the logging variables are removed
  StandardOutput standard_output = StandardOutput::File;
  BrokenPipeSignal broken_pipe = BrokenPipeSignal::Default;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory removed when the value goes away.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Runs `binary` with `args` as `setup` says. Output goes through files in `scratch`.
inline Outcome run_binary(const std::string& binary, const std::vector<std::string>& args, const ScratchDir& scratch,
                          const RunSetup& setup) {
  auto out = scratch.path() / "stdout";
  auto err = scratch.path() / "stderr";
  int pipe_ends[2] = {-1, -1};
  if (setup.standard_output == StandardOutput::ClosedPipe) {
    if (::pipe(pipe_ends) != 0) return {};
    ::close(pipe_ends[0]);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("SPDLOG_LEVEL");
    ::unsetenv("KELVO_LOG_FORMAT");
    for (const auto& assignment : setup.env) ::putenv(const_cast<char*>(assignment.c_str()));
    int out_fd = -1;
    switch (setup.standard_output) {
      case StandardOutput::File: out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
      case StandardOutput::DeviceFull: out_fd = ::open("/dev/full", O_WRONLY); break;
      case StandardOutput::ClosedPipe: out_fd = pipe_ends[1]; break;
    }
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (setup.broken_pipe == BrokenPipeSignal::Ignored) ::signal(SIGPIPE, SIG_IGN);
    if (setup.broken_pipe == BrokenPipeSignal::Blocked) {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGPIPE);
      ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          setup.standard_output == StandardOutput::File ? slurp(out) : std::string(), slurp(err),
          WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Runs `binary` with `args`; `env` entries ("NAME=value") are added after SPDLOG_LEVEL and
// KELVO_LOG_FORMAT have been removed. Output goes through files in `scratch`.
inline Outcome run_binary(const std::string& binary, const std::vector<std::string>& args, const ScratchDir& scratch,
                          const std::vector<std::string>& env = {}) {
  return run_binary(binary, args, scratch, RunSetup{env});
}

// The words of an argument line separated by spaces (tests use no quoting).
inline std::vector<std::string> split_arguments(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace kelvo_test
