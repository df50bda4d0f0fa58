// Arbitrary bytes as the agent core's standard output (through the same buffered reader the
// "dsh-output" thread uses, over an in-memory file) and as the beginning of a probe's reply.
// Besides "no crash", an accepted announcement must name a usable address, and a status line
// accepted without a token must be accepted with one too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/announcement.h"
#include "lib/endpoint.h"

namespace {

void check_announcement(std::string_view output) {
  const int fd = ::memfd_create("core-output", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < output.size()) {
    const ssize_t n = ::write(fd, output.data() + done, output.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();

  selvan_runtime::BufferedReader reader(fd);
  auto announced = selvan_runtime::read_announcement(reader);
  if (!announced) std::abort();  // a regular file never fails to read
  if (const auto& endpoint = *announced) {
    if (endpoint->port == 0) std::abort();
    if (endpoint->token && !selvan_runtime::is_token_text(*endpoint->token)) std::abort();
    if (output.find("dsh web: http://127.0.0.1:") == std::string_view::npos) std::abort();
    const std::string url = endpoint->navigation_url();
    if (url.rfind("http://127.0.0.1:" + std::to_string(endpoint->port) + "/", 0) != 0) std::abort();
  }
  if (!reader.drain()) std::abort();
  ::close(fd);
}

void check_status_line(std::string_view reply) {
  const std::string_view head = reply.substr(0, 13);
  const bool open = selvan_runtime::is_ready_status_line(head, false);
  const bool with_token = selvan_runtime::is_ready_status_line(head, true);
  if (open && !with_token) std::abort();
  if (with_token && (head.size() != 13 || head.substr(0, 7) != "HTTP/1.")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_announcement(bytes);
  check_status_line(bytes);
  return 0;
}
