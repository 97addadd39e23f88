/*
 * Runs real redis-server processes for tests, singly or joined into a cluster, and drives them
 * through redis-cli. A server's constructor makes its directory, then picks a port, writes
 * redis.conf and forks until a launch succeeds, judging success by the log in that directory. The
 * process id is the state the control methods share: positive while there is a child to signal and
 * reap, -1 once it has been reaped. A restart therefore stops the old process first, then rewrites
 * the configuration and launches on the same port. A cluster starts its nodes first, lets
 * redis-cli join them, and then polls them until they agree on the layout.
 */
#include "support/redis_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the first PATH directory that holds the program with execute permission, and skips empty
// entries. Throws when there is none, so a missing redis-server shows up by name.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  throw std::runtime_error(name + " not found on PATH");
}

// The probe socket is closed again, so the answer holds only for that moment; launch() copes with
// a port lost in between.
bool canBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A port that is free now, and whose cluster bus port (+10000) is free too.
int freePort() {
  static std::mt19937 rng{std::random_device{}()};
  // The upper bound leaves room for the bus port: 55000 + 10000 = 65000, still below the limit of
  // 65535.
  std::uniform_int_distribution<int> dist(20000, 55000);
  for (int i = 0; i < 1000; ++i) {
    int port = dist(rng);
    if (canBind(port) && canBind(port + 10000)) return port;
  }
  throw std::runtime_error("no free port found");
}

// A file that cannot be opened gives an empty string, which launch() relies on while the server
// has not yet created its log.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path makeTempDir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable string that then holds
  // the real name.
  std::string tmpl = (fs::temp_directory_path() / "redis-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void makeCertificates(const fs::path& dir, const std::vector<std::string>& sans) {
  std::string san;
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  {
    // The inner block closes the stream, so the extension file is fully written before openssl
    // reads it below.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=" << san << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  const std::string d = ShellQuote(dir.string());
  // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase, and so would
  // the server on loading its key.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  RunCommand("cd " + d + " && openssl req -x509 " + ec +
             " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Throwaway Test CA' 2>&1");
  RunCommand("cd " + d + " && openssl req " + ec +
             " -keyout server.key -out server.csr -subj '/CN=localhost' 2>&1");
  RunCommand("cd " + d +
             " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
             " -out server.crt -days 2 -extfile server.ext 2>&1");
}

}  // namespace

// Nothing can be escaped inside single quotes, so a quote in the text closes them, adds an escaped
// quote and opens them again: it's becomes 'it'\''s'. An empty string becomes '', which still
// counts as an argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // The output has been read to its end by now, so the command cannot block on a full pipe while
  // pclose waits for it.
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  dir_ = makeTempDir();
  if (options_.tls) makeCertificates(dir_, options_.subjectAltNames);
  // Each attempt draws a new port, so the configuration has to be written again. When the
  // constructor throws, the destructor does not run and the directory stays for the message to
  // point at.
  for (int attempt = 0; attempt < 20; ++attempt) {
    port_ = freePort();
    writeConfig();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server did not start; see " + dir_.string());
}

RedisServer::~RedisServer() {
  Stop();
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string RedisServer::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::CaFile() const {
  return (dir_ / "ca.crt").string();
}

void RedisServer::writeConfig() {
  std::ofstream conf(dir_ / "redis.conf", std::ios::trunc);
  conf << "bind 127.0.0.1\n"
       << "protected-mode no\n"
       << "daemonize no\n"
       << "dir " << dir_.string() << "\n"
       << "logfile " << (dir_ / "redis.log").string() << "\n"
       << "save \"\"\n"
       << "appendonly no\n";
  if (options_.tls) {
    conf << "port 0\n"
         << "tls-port " << port_ << "\n"
         << "tls-cert-file " << (dir_ / "server.crt").string() << "\n"
         << "tls-key-file " << (dir_ / "server.key").string() << "\n"
         << "tls-ca-cert-file " << (dir_ / "ca.crt").string() << "\n"
         << "tls-auth-clients no\n";
  } else {
    conf << "port " << port_ << "\n";
  }
  // A named user comes before the password-only case: requirepass belongs to the default user,
  // which is switched off here.
  if (!options_.user.empty()) {
    conf << "user default off\n"
         << "user " << options_.user << " on \">" << options_.password << "\" ~* &* +@all\n";
  } else if (!options_.password.empty()) {
    conf << "requirepass \"" << options_.password << "\"\n";
  }
  if (options_.cluster) {
    conf << "cluster-enabled yes\n"
         << "cluster-config-file nodes.conf\n"
         << "cluster-node-timeout 5000\n";
  }
  for (const auto& line : options_.extraConfig) conf << line << "\n";
}

bool RedisServer::launch() {
  // Static, so PATH is searched once, and before the fork, where a failure can still throw to the
  // caller.
  static const std::string program = findProgram("redis-server");
  const fs::path log = dir_ / "redis.log";
  std::error_code ec;
  // The log grows across launches in the same directory. Only text past this offset belongs to the
  // new process; without it, the "Ready" line of the run before a Restart would pass for the new
  // one's.
  const auto logStart = fs::exists(log) ? fs::file_size(log, ec) : 0;
  const std::string conf = (dir_ / "redis.conf").string();
  const std::string stdoutLog = (dir_ / "stdout.log").string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server goes when the test process goes, even on a crash.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(stdoutLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // execl returns only on failure. _exit then ends the child without running the exit handlers
    // or flushing the stdio buffers it copied from the test process.
    execl(program.c_str(), program.c_str(), conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its id may be reused; clearing it keeps Stop() from
      // signalling a stranger.
      pid_ = -1;
      std::string text = readFile(log).substr(logStart) + readFile(stdoutLog);
      // Only a taken port is worth another try. Any other early exit, such as a rejected
      // configuration line, would just repeat, so it throws with the log.
      if (text.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("redis-server exited:\n" + text);
    }
    std::string text = readFile(log);
    if (text.size() > logStart &&
        text.find("Ready to accept connections", logStart) != std::string::npos)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  // The constructor may be the caller, and then no destructor would stop this child.
  Stop();
  throw std::runtime_error("redis-server not ready within 20 s; see " + log.string());
}

// Asks with SIGTERM and kills after 10 seconds. A frozen server takes that second path, since a
// stopped process does not act on SIGTERM but does die of SIGKILL.
void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

void RedisServer::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Crash() {
  CrashTogether({this});
}

// Signals all of them before waiting for any; killing and waiting in one loop would leave the
// later servers running while the first is reaped.
void RedisServer::CrashTogether(const std::vector<RedisServer*>& servers) {
  for (auto* s : servers)
    if (s->pid_ > 0) kill(s->pid_, SIGKILL);
  for (auto* s : servers) {
    // Also guards waitpid, which takes -1 to mean any child. A server listed twice is skipped the
    // second time round.
    if (s->pid_ <= 0) continue;
    int status = 0;
    waitpid(s->pid_, &status, 0);
    s->pid_ = -1;
  }
}

void RedisServer::Restart() {
  Restart(options_.extraConfig);
}

// Keeps port_ and the directory, so addresses handed out earlier stay valid. A launch that finds
// the port taken waits 100 ms and tries again, about 5 seconds in all.
void RedisServer::Restart(std::vector<std::string> extraConfig) {
  Stop();
  options_.extraConfig = std::move(extraConfig);
  writeConfig();
  // The port was ours a moment ago; another process could only take it in a narrow window.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (launch()) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("redis-server could not get its port back");
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  static const std::string program = findProgram("redis-cli");
  // Standard error is merged into the result below, so the password warning has to be silenced or
  // it would end up in the reply.
  std::string cmd = program + " -h 127.0.0.1 -p " + std::to_string(port_) + " --no-auth-warning";
  if (options_.tls) cmd += " --tls --cacert " + ShellQuote(CaFile());
  if (!options_.user.empty()) cmd += " --user " + ShellQuote(options_.user);
  if (!options_.password.empty()) cmd += " --pass " + ShellQuote(options_.password);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  return RunCommand(cmd + " 2>&1");
}

RedisCluster::RedisCluster(int primaries, int replicasPerPrimary)
    : replicasPerPrimary_(replicasPerPrimary) {
  // With the defaults, 3 * (1 + 1) = 6 servers.
  const int total = primaries * (1 + replicasPerPrimary);
  for (int i = 0; i < total; ++i) {
    RedisServerOptions o;
    o.cluster = true;
    nodes_.push_back(std::make_unique<RedisServer>(o));
  }
  std::string cmd = "redis-cli --cluster create";
  for (const auto& a : Addresses()) cmd += " " + a;
  cmd += " --cluster-replicas " + std::to_string(replicasPerPrimary) + " --cluster-yes 2>&1";
  RunCommand(cmd);
  WaitHealthy();
}

std::vector<std::string> RedisCluster::Addresses() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->Address());
  return out;
}

std::string RedisCluster::NodeId(std::size_t i) const {
  auto id = nodes_.at(i)->Cli({"CLUSTER", "MYID"});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

void RedisCluster::WaitHealthy() const {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Recovers the number of primaries from the node count: 6 / (1 + 1) = 3, times 1 replica each,
  // is 3.
  const auto expectReplicas = (nodes_.size() / (1 + replicasPerPrimary_)) * replicasPerPrimary_;
  while (true) {
    bool healthy = true;
    for (const auto& n : nodes_) {
      if (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
        healthy = false;
        break;
      }
      // Every node must see every node connected, and the replicas attached to primaries.
      std::stringstream lines(n->Cli({"CLUSTER", "NODES"}));
      std::string line;
      std::size_t connected = 0, replicas = 0;
      while (std::getline(lines, line)) {
        // The leading space keeps "disconnected" from matching, and "fail" also catches the
        // suspected state "fail?". A node lists itself too, so the count must reach the full
        // cluster size.
        if (line.find(" connected") == std::string::npos ||
            line.find("fail") != std::string::npos || line.find("handshake") != std::string::npos)
          continue;
        ++connected;
        if (line.find("slave") != std::string::npos) ++replicas;
      }
      if (connected != nodes_.size() || replicas != expectReplicas) {
        healthy = false;
        break;
      }
      // CLUSTER SLOTS leaves out replicas until they have synced; clients read the map there.
      std::set<std::string> listed;
      std::stringstream slots(n->Cli({"CLUSTER", "SLOTS"}));
      // Picks the node ids, 40 lower-case hex digits, out of the reply's lines. The set counts a
      // node once even if it serves several slot ranges.
      while (std::getline(slots, line))
        if (line.size() == 40 && line.find_first_not_of("0123456789abcdef") == std::string::npos)
          listed.insert(line);
      if (listed.size() != nodes_.size()) {
        healthy = false;
        break;
      }
    }
    if (healthy) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("cluster not healthy within 60 s");
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace test_support
