/*
 * Ends TLS on a loopback port and relays the decrypted bytes to a plain local port, using
 * certificates made by the openssl command. TestCA keeps a self-signed root in its temporary
 * directory, and Issue signs server certificates with it, whose paths go to the TLSFront
 * constructor. From there acceptLoop takes connections, serve does the handshake and then connects
 * to the backend, and two copy coroutines carry the two directions. These coroutines run on the
 * one thread that runs the io_context, so they share state without a lock, and the destructor
 * posts its closing work to that thread before joining it.
 */
#include "tls_front.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <thread>

#include "support/redis_server.h"

namespace tools::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test_support::RunCommand;
using test_support::ShellQuote;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a closed socket is an
// ordinary end for the coroutines.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);
// -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
constexpr const char* NewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// One display's connection: the TLS side and the plain side towards the service.
struct Pipe {
  Pipe(tcp::socket socket, asio::ssl::context& tls, asio::io_context& ioc)
      : display(std::move(socket), tls), service(ioc) {}

  // Pending reads and writes finish with an error once their socket is closed, which is what lets
  // a waiting copy leave its loop.
  void Close() {
    boost::system::error_code ignored;
    display.lowest_layer().close(ignored);
    service.close(ignored);
  }

  asio::ssl::stream<tcp::socket> display;
  tcp::socket service;
  // One for each copy that serve spawns. A plain int is enough because both run on the same
  // thread.
  int directionsOpen = 2;
};

// Copies one direction until it ends, then passes the end on as a half close; the connection
// closes once both directions have ended, so that no byte in flight is cut off.
template <class From, class To>
asio::awaitable<void> copy(std::shared_ptr<Pipe> pipe, From& from, To& to, tcp::socket& toSocket) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), UseTuple);
    if (readError) break;
    // Writes all n bytes before the next read, so a slow receiver holds back the sender and at
    // most one buffer waits per direction.
    auto [writeError, written] = co_await asio::async_write(to, asio::buffer(buffer, n), UseTuple);
    if (writeError) break;
  }
  boost::system::error_code ignored;
  // The receiver sees the end of the stream while the other direction goes on: the first copy to
  // end takes directionsOpen from 2 to 1, the second from 1 to 0, which closes both sockets.
  toSocket.shutdown(tcp::socket::shutdown_send, ignored);
  if (--pipe->directionsOpen == 0) pipe->Close();
}

}  // namespace

struct TLSFront::State {
  asio::io_context ioc{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint backend;
  // Weak, so that a pipe lives only as long as the coroutines that hold it; lock() gives null for
  // finished ones.
  std::vector<std::weak_ptr<Pipe>> pipes;  // the io_context's thread only
  std::thread thread;
};

namespace {

asio::awaitable<void> serve(TLSFront::State& state, std::shared_ptr<Pipe> pipe) {
  // Done before connecting to the backend, so a client that rejects the certificate causes no
  // connection there.
  auto [handshakeError] =
      co_await pipe->display.async_handshake(asio::ssl::stream_base::server, UseTuple);
  if (handshakeError) {
    pipe->Close();
    co_return;
  }
  auto [connectError] = co_await pipe->service.async_connect(state.backend, UseTuple);
  if (connectError) {
    pipe->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The references point into *pipe and stay valid because each copy holds its own shared_ptr.
  asio::co_spawn(ex, copy(pipe, pipe->display, pipe->service, pipe->service), asio::detached);
  asio::co_spawn(ex, copy(pipe, pipe->service, pipe->display, pipe->display.next_layer()),
                 asio::detached);
}

asio::awaitable<void> acceptLoop(TLSFront::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(UseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto pipe = std::make_shared<Pipe>(std::move(socket), state.tls, state.ioc);
    // Recorded before serve starts, so the destructor can also close a connection that is still in
    // its handshake.
    state.pipes.push_back(pipe);
    asio::co_spawn(state.ioc, serve(state, pipe), asio::detached);
  }
}

}  // namespace

TestCA::TestCA() {
  // A subject of its own, so that another CA's certificates are never taken for this one's.
  const std::string subject = "/CN=Display Test CA " + dir_.Path().filename().string();
  RunCommand("cd " + ShellQuote(dir_.Path().string()) + " && openssl req -x509 " + NewKey +
             " -keyout ca.key -out ca.crt -days 2 -subj " + ShellQuote(subject) + " 2>&1");
}

std::string TestCA::CAFile() const {
  return (dir_.Path() / "ca.crt").string();
}

TestCA::Issued TestCA::Issue(const std::string& name,
                             const std::vector<std::string>& subjectAltNames) const {
  std::string names;
  for (const auto& n : subjectAltNames) names += (names.empty() ? "" : ",") + n;
  // The names go into an extension file because x509 -req does not by default copy extensions from
  // the request.
  dir_.Write(name + ".ext", "subjectAltName=" + names +
                                "\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth\n");
  const std::string d = ShellQuote(dir_.Path().string());
  const std::string n = ShellQuote(name);
  RunCommand("cd " + d + " && openssl req " + NewKey + " -keyout " + n + ".key -out " + n +
             ".csr -subj /CN=" + n + " 2>&1");
  RunCommand("cd " + d + " && openssl x509 -req -in " + n +
             ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + n + ".crt -extfile " +
             n + ".ext 2>&1");
  return {(dir_.Path() / (name + ".crt")).string(), (dir_.Path() / (name + ".key")).string()};
}

TLSFront::TLSFront(const TestCA::Issued& certificate, int backendPort)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.tls.use_certificate_chain_file(certificate.certFile);
  s.tls.use_private_key_file(certificate.keyFile, asio::ssl::context::pem);
  s.backend = tcp::endpoint(asio::ip::make_address("127.0.0.1"), backendPort);
  // Port 0 lets the system choose a free port, which Port() reads back after the bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  asio::co_spawn(s.ioc, acceptLoop(s), asio::detached);
  // Started after acceptLoop is spawned, since run() returns at once when the io_context has no
  // work.
  s.thread = std::thread([&s] { s.ioc.run(); });
}

TLSFront::~TLSFront() {
  State& s = *state_;
  asio::post(s.ioc, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (auto& weak : s.pipes) {
      if (auto pipe = weak.lock()) pipe->Close();
    }
  });
  // Every coroutine ends once its sockets are closed, and the thread with the last of them.
  s.thread.join();
}

int TLSFront::Port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string TLSFront::Url(const std::string& host) const {
  return "wss://" + host + ":" + std::to_string(Port()) + "/slideshow/connect";
}

}  // namespace tools::testing
