// TLS in front of the stand-in service, as a load balancer that ends TLS would put it: a
// throwaway certificate authority made with the openssl command at test time, and a loopback
// listener that shakes hands with the certificate it is given and hands the decrypted bytes
// to a plain port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tool_process.h"

namespace tools::testing {

// Keys and certificates live in a temporary directory that goes with the object.
class TestCA {
 public:
  TestCA();

  std::string CAFile() const;

  struct Issued {
    std::string certFile;
    std::string keyFile;
  };
  // A server certificate signed by this CA for subjectAltNames such as "DNS:localhost".
  Issued Issue(const std::string& name, const std::vector<std::string>& subjectAltNames) const;

 private:
  TempDir dir_;
};

class TLSFront {
 public:
  TLSFront(const TestCA::Issued& certificate, int backendPort);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  int Port() const;
  // wss://HOST:PORT/slideshow/connect
  std::string Url(const std::string& host) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tools::testing
