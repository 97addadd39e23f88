/*
 * Runs a program as a child process with its output sent to files in a temporary directory and its
 * input taken from a pipe or /dev/null. The ToolProcess constructor forks and feeds the input;
 * WaitForOutput and Wait then poll the files and the child's state until a deadline. Reaping
 * happens only in exited, which records it in reaped_ so that the pid is not signalled afterwards.
 * The destructor kills and reaps a child that is still running, then removes the files.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, hence a string of our own that it can modify.
  std::string pattern = (fs::temp_directory_path() / "tools::testing-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& name, const std::string& content) const {
  const fs::path p = path_ / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         const ToolOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "toolrun-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string outPath = (dir_ / "out").string();
  const std::string errPath = (dir_ / "err").string();

  // Everything the child needs is built before fork: it may only make async-signal-safe calls.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // These pointers refer to the strings in argvStore, which must not change until execve. The null
  // pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Names are removed before options.env is applied, so a variable given in both ends up set.
  for (const auto& name : options.unsetEnv) envMap.erase(name);
  for (const auto& [k, v] : options.env) envMap[k] = v;
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  int inPipe[2] = {-1, -1};
  const bool piped = options.input.has_value() || options.keepStdinOpen;
  // With O_CLOEXEC the child's copy of the write end closes at execve. Otherwise the tool would
  // hold its own input open and never read an end of file.
  if (piped && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The kernel kills the child when the thread that forked it ends, so a crashed test leaves no
    // tool running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = piped ? inPipe[0] : open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Comes before execve, so a relative program path is resolved against cwd. Exit code 126 means
    // the setup failed, 127 that execve did.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (piped) {
    close(inPipe[0]);
    stdinFd_ = inPipe[1];
    if (options.input) {
      const std::string& data = *options.input;
      std::size_t done = 0;
      while (done < data.size()) {
        // A write may take only part of the data, so done advances by n. It blocks while the pipe
        // is full, so the constructor can wait for the tool to read large input.
        const ssize_t n = write(stdinFd_, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (!options.keepStdinOpen) CloseStdin();
    }
  }
}

ToolProcess::~ToolProcess() {
  CloseStdin();
  if (!reaped_) {
    kill(pid_, SIGKILL);
    int status = 0;
    exited(status, true);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ToolProcess::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // -1 marks it closed, so a second call cannot close a descriptor that has since reused the
  // number.
  stdinFd_ = -1;
}

void ToolProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::string ToolProcess::Out() const {
  return readFile(dir_ / "out");
}
std::string ToolProcess::Err() const {
  return readFile(dir_ / "err");
}

bool ToolProcess::exited(int& status, bool block) {
  if (reaped_) {
    status = status_;
    return true;
  }
  // waitpid gives the status of a child only once, so it is kept in status_ for later calls.
  const pid_t r = waitpid(pid_, &status_, block ? 0 : WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status = status_;
    return true;
  }
  return false;
}

bool ToolProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    int status = 0;
    // Reads the output again, because the text may have been written between the search above and
    // the exit.
    if (exited(status, false)) return Out().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

ToolRun ToolProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (!exited(status, false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // Blocks until the kill has taken effect. If the tool ended by itself just before, its own
      // status is reported.
      exited(status, true);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ToolRun run;
  // Only one of the two applies: exit code 3 gives exitCode 3 and signal 0, a kill gives -1 and 9.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = Out();
  run.err = Err();
  return run;
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const ToolOptions& options, std::chrono::milliseconds timeout) {
  ToolProcess p(program, args, options);
  return p.Wait(timeout);
}

}  // namespace tools::testing
