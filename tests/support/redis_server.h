// Real redis-server processes for tests: on loopback, on free ports chosen at run time, each in
// a temporary directory that goes away with it. Failures to start throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct RedisServerOptions {
  // TLS only, no plain port. A throwaway CA signs the server certificate; trust it through
  // CaFile() (for example SSL_CERT_FILE).
  bool tls = false;
  std::vector<std::string> subjectAltNames = {"DNS:localhost", "IP:127.0.0.1"};
  // With a password: an ACL user with every right, and the default user switched off.
  std::string user;
  // Alone: the default user's password (requirepass).
  std::string password;
  bool cluster = false;
  std::vector<std::string> extraConfig;  // more redis.conf lines
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  std::string CaFile() const;   // TLS only
  const std::filesystem::path& Dir() const { return dir_; }
  bool Running() const { return pid_ > 0; }

  void Stop();
  // SIGKILL, as a crash or a lost host; returns once the process is gone.
  void Crash();
  // SIGSTOP: connections stay open and take bytes, nothing is answered.
  void Freeze();
  // Crashes every one at the same moment, so that no client moves from one to another.
  static void CrashTogether(const std::vector<RedisServer*>& servers);
  // Starts again on the same port with the same data directory.
  void Restart();
  void Restart(std::vector<std::string> extraConfig);

  // Runs redis-cli against this server, with its credentials; returns standard output.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  void writeConfig();
  bool launch();  // false when the port was taken

  RedisServerOptions options_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Primaries with replicas, joined by redis-cli --cluster create and ready to serve.
class RedisCluster {
 public:
  explicit RedisCluster(int primaries = 3, int replicasPerPrimary = 1);

  std::size_t Size() const { return nodes_.size(); }
  RedisServer& Node(std::size_t i) { return *nodes_.at(i); }
  std::vector<std::string> Addresses() const;
  // The node's cluster id (CLUSTER MYID).
  std::string NodeId(std::size_t i) const;
  // Waits until every node sees every other one connected, the cluster state is ok and
  // CLUSTER SLOTS lists every replica.
  void WaitHealthy() const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  int replicasPerPrimary_;
};

// Output of a shell command, or std::runtime_error when it exits with a failure.
std::string RunCommand(const std::string& command);

// Quotes one argument for /bin/sh.
std::string ShellQuote(const std::string& s);

}  // namespace test_support
