// Runs a built tool as a child process with its output captured in files, the way an operator
// or a driver script runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tools::testing {

struct ToolRun {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ToolOptions {
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unsetEnv;
  std::filesystem::path cwd;         // empty: the test's
  std::optional<std::string> input;  // written to standard input, then closed
  bool keepStdinOpen = false;        // a pipe left open until CloseStdin
};

class ToolProcess {
 public:
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              const ToolOptions& options = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void CloseStdin();
  void Signal(int sig);
  // What the tool has written so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output contains `text`; false on timeout or when the tool exits
  // without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit; kills the tool when it outlives `timeout` (exitCode -1, signal 9).
  ToolRun Wait(std::chrono::milliseconds timeout);

 private:
  bool exited(int& status, bool block);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts the tool and waits for it (60 s at most).
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const ToolOptions& options = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tools::testing
