// Test-only routing of the HTTP client: lets a test reach an HTTPS stand-in of the service on a
// loopback port under the service's real host name, trusting a test certificate authority.
//
// The setting is process-wide and lives only in memory: it is set by a test calling set_route
// and is never read from the environment or a file, so the application itself cannot be
// redirected from outside. Every request of every client reads it when it is sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::http::testing {

struct ConnectTo {
  std::string host;               // the host name of the address, e.g. "auth.selvan.ru"
  int port = 443;                 // the port of the address
  std::string to_host = "127.0.0.1";
  int to_port = 0;                // where the connection really goes
};

struct Route {
  // A PEM file of CA certificates trusted instead of the system roots; empty: the system roots.
  std::string ca_file;
  std::vector<ConnectTo> connect_to;
  // Replaces the profile's time-out, so that a time-out test need not wait 15 s.
  std::optional<std::chrono::milliseconds> timeout;
};

void set_route(Route route);
void clear_route();

}  // namespace platform::http::testing
