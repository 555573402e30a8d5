// Test support for programs that talk to servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qm/net/http.hpp"

namespace qm::test {

// Removes the proxy settings the HTTP client would otherwise route loopback requests through.
inline void unset_proxy_variables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
}

// A 127.0.0.1 port that nothing listens on (bound once to learn a free one, then closed).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "http://127.0.0.1:{port}" for such a port.
inline std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// An HTTP client with the default options that reaches 127.0.0.1 directly.
inline HttpClient loopback_client() {
  unset_proxy_variables();
  return HttpClient(HttpClientOptions{});
}

}  // namespace qm::test
