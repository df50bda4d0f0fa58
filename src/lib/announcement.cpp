/*
 * Finds where the core listens by reading its standard output. BufferedReader reads the descriptor
 * in 8192-byte chunks, and its start_/end_ window carries unread bytes from one read_until or
 * drain call to the next. read_announcement uses read_until to pull lines of at most 4096 bytes,
 * throws away longer lines whole, and passes every other line to parse_line. parse_line accepts a
 * line only if it is strict UTF-8, contains the marker, and is followed by a valid port and,
 * optionally, a token.
 */
#include "lib/announcement.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace selvan_runtime {
namespace {

// A line that reaches exactly this many bytes without a newline counts as too long, so the longest
// accepted line is 4095 bytes plus its newline.
constexpr std::size_t kLineLimit = 4096;
constexpr std::string_view kMarker = "dsh web: http://127.0.0.1:";
constexpr std::string_view kTokenMark = "/?token=";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Digits only, by value: leading zeros are allowed ("00080" is port 80), so the length says
// nothing; the running value stops growing once it is out of range.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value passes 65535 it stops growing, so it peaks at 655359 and never overflows. For
    // example, "70000" ends at 70000 and is rejected below, while "00080" ends at 80.
    if (value <= 65535) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 is rejected as well.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Endpoint> parse_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // The marker may follow a log prefix, and only its first occurrence is used.
  std::string_view rest = line.substr(at + kMarker.size());
  std::size_t begin = 0;
  while (begin < rest.size() && is_ascii_space(rest[begin])) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
  std::string_view word = rest.substr(begin, end - begin);
  if (word.empty()) return std::nullopt;

  std::string_view port_text;
  std::optional<std::string> token;
  // With a token, the port is everything before "/?token=", so "8080/?token=ab" gives port 8080.
  // Without that mark a single trailing slash is dropped, so "8080?token=ab" fails as a port.
  if (auto mark = word.find(kTokenMark); mark != std::string_view::npos) {
    port_text = word.substr(0, mark);
    std::string_view token_text = word.substr(mark + kTokenMark.size());
    // A bad token rejects the whole line rather than leaving it tokenless.
    if (!is_token_text(token_text)) return std::nullopt;
    token = std::string(token_text);
  } else {
    port_text = word;
    if (!port_text.empty() && port_text.back() == '/') port_text.remove_suffix(1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return Endpoint{*port, std::move(token)};
}

}  // namespace

platform::Result<bool, std::error_code> BufferedReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::err(std::error_code(errno, std::generic_category()));
    // fill is called only once the buffer has been used up, so restarting at 0 loses nothing.
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

platform::Result<std::size_t, std::error_code> BufferedReader::read_until(char delimiter, std::string& out,
                                                                          std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return platform::err(more.error());
      if (!*more) break;
    }
    // Suppose the limit is 4096 and 8192 buffered bytes contain no newline. The call takes 4096
    // bytes, and the other 4096 stay buffered for the next call.
    std::size_t span = std::min(end_ - start_, limit - taken);
    const char* from = buffer_ + start_;
    const void* hit = std::memchr(from, delimiter, span);
    std::size_t count = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - from) + 1 : span;
    out.append(from, count);
    start_ += count;
    taken += count;
    if (hit) break;
  }
  return taken;
}

platform::Result<void, std::error_code> BufferedReader::drain() {
  start_ = end_ = 0;
  for (;;) {
    auto more = fill();
    if (!more) return platform::err(more.error());
    if (!*more) return {};
  }
}

platform::Result<std::optional<Endpoint>, std::error_code> read_announcement(BufferedReader& reader) {
  std::string line;
  line.reserve(kLineLimit);
  for (;;) {
    line.clear();
    auto got = reader.read_until('\n', line, kLineLimit);
    if (!got) return platform::err(got.error());
    // Zero means the stream ended between lines. A last line that has no newline is still parsed.
    if (*got == 0) return std::optional<Endpoint>();
    if (*got == kLineLimit && line.back() != '\n') {
      // Too long: skip it whole, even when the marker lies in its first part.
      for (;;) {
        std::string skipped;
        auto more = reader.read_until('\n', skipped, kLineLimit);
        if (!more) return platform::err(more.error());
        // back() is safe here because more is nonzero.
        if (*more == 0 || skipped.back() == '\n') break;
      }
      continue;
    }
    if (auto endpoint = parse_line(line)) return endpoint;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace selvan_runtime
