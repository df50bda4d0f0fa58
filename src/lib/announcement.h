// The agent core says where it listens with one line on its standard output:
//   dsh web: http://127.0.0.1:<port>[/][?token=<token>]
// possibly after a log prefix. Every other line is ignored.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "lib/endpoint.h"
#include "platform/result.h"

namespace selvan_runtime {

// A buffered reader over a file descriptor it does not own.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}

  // Appends bytes to `out` up to and including the next `delimiter`, at most `limit` bytes.
  // Gives the number appended; zero at the end of the stream.
  platform::Result<std::size_t, std::error_code> read_until(char delimiter, std::string& out, std::size_t limit);
  // Reads and discards everything to the end of the stream.
  platform::Result<void, std::error_code> drain();

 private:
  platform::Result<bool, std::error_code> fill();  // false at the end of the stream

  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Reads lines until a valid announcement: the endpoint, nothing at the end of the stream, or
// the read error.
platform::Result<std::optional<Endpoint>, std::error_code> read_announcement(BufferedReader& reader);

// Strict UTF-8 (RFC 3629 §4): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace selvan_runtime
