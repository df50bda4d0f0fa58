/*
 * Checks that read_announcement scans output line by line and returns, as an Endpoint, the first
 * line holding the loopback marker followed by a valid port and an optional token, or nullopt when
 * no line qualifies. Each case is sent through a real pipe by announce, so the reader meets real
 * short reads and end of file, and afterwards it must still drain the rest. Further tests cover a
 * read error coming back as an error code, and how an Endpoint forms its navigation URL.
 */
#include "lib/announcement.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

using selvan_runtime::BufferedReader;
using selvan_runtime::Endpoint;
using selvan_runtime::read_announcement;

namespace {

// Feeds `bytes` through a real pipe (from a thread, so lines longer than the pipe's buffer
// work too) and reads the announcement from the other end.
platform::Result<std::optional<Endpoint>, std::error_code> announce(const std::string& bytes) {
  // EXPECT is used rather than ASSERT because gtest's fatal assertions can only appear in
  // functions returning void.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Closing the write end after the loop is what gives the reader end of file, which the "no line
  // feed at the end" and "empty output" cases rely on.
  std::thread writer([fd = fds[1], &bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // A failed or zero-length write ends the loop, but the descriptor is still closed, so the
      // reader cannot wait for bytes that will never come.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  BufferedReader reader(fds[0]);
  auto result = read_announcement(reader);
  // Whatever follows the announcement must still be readable to the end (the output drain).
  EXPECT_TRUE(reader.drain());
  // Join only after the drain: the drain consumes everything, so the writer's blocking writes can
  // complete.
  writer.join();
  ::close(fds[0]);
  return result;
}

const std::string kMarker = "dsh web: http://127.0.0.1:";

}  // namespace

TEST(ReadAnnouncement, TakesTheFirstValidLine) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<Endpoint> expected;
  };
  // The filler is sized so the whole line, with "4000/" and its line feed, comes to 4999 bytes,
  // far past the limit the next two lines pin down.
  const std::string long_line = std::string(5000 - kMarker.size() - 7, 'x') + kMarker + "4000/\n";
  // Filler of 4095 - m - 5 bytes, then the marker of m bytes, then the 5 bytes "4096/", gives
  // exactly 4095 bytes before the line feed. Such a line is still parsed, so port 4096 wins.
  const std::string line_4096 = std::string(4095 - kMarker.size() - 5, 'x') + kMarker + "4096/" + "\n";
  // One more filler byte makes 4096 bytes before the line feed. The whole line is dropped and the
  // following line's port 1 is taken.
  const std::string line_4097 = std::string(4096 - kMarker.size() - 5, 'x') + kMarker + "4097/" + "\n";
  // Most failing cases put a bad marker line before a good one, which shows that a bad line is
  // skipped rather than ending the search. For example, sixteen digits ending in 80 are read by
  // value as 80, twenty nines fall outside the range, and all zeros is port 0, which is rejected.
  const Case cases[] = {
      {"slash", kMarker + "51234/\n", Endpoint{51234, {}}},
      {"no slash", kMarker + "51234\n", Endpoint{51234, {}}},
      {"no line feed at the end", kMarker + "51234", Endpoint{51234, {}}},
      {"two slashes ignored", kMarker + "51234//\n" + kMarker + "7/\n", Endpoint{7, {}}},
      {"token", kMarker + "8080/?token=AZaz09-_\n", Endpoint{8080, "AZaz09-_"}},
      {"log prefix and trailing words", "[12:00:01] info " + kMarker + "5000/?token=abc  more words\n",
       Endpoint{5000, "abc"}},
      {"tab and carriage return end the word", kMarker + "5001/\t\r\n", Endpoint{5001, {}}},
      {"noise before", "starting\n\n" + kMarker + "\n" + kMarker + "  \n" + kMarker + "9/\n", Endpoint{9, {}}},
      {"port 65535", kMarker + "65535\n", Endpoint{65535, {}}},
      {"port 0 skipped", kMarker + "0/\n" + kMarker + "1/\n", Endpoint{1, {}}},
      {"port 65536 skipped", kMarker + "65536/\n" + kMarker + "2/\n", Endpoint{2, {}}},
      {"port 12a skipped", kMarker + "12a/\n" + kMarker + "3/\n", Endpoint{3, {}}},
      {"leading zeros are read by value", kMarker + "0000000000000080\n", Endpoint{80, {}}},
      {"long digit string above the range skipped", kMarker + "99999999999999999999/\n" + kMarker + "3/\n",
       Endpoint{3, {}}},
      {"zeros only skipped", kMarker + "00000/\n" + kMarker + "3/\n", Endpoint{3, {}}},
      {"empty port skipped", kMarker + "/\n" + kMarker + "/?token=abc\n" + kMarker + "4/\n", Endpoint{4, {}}},
      {"empty token skipped", kMarker + "80/?token=\n" + kMarker + "5/\n", Endpoint{5, {}}},
      {"token with dot skipped", kMarker + "80/?token=a.b\n" + kMarker + "6/\n", Endpoint{6, {}}},
      {"token with percent skipped", kMarker + "80/?token=a%41\n" + kMarker + "6/\n", Endpoint{6, {}}},
      {"token with ampersand skipped", kMarker + "80/?token=a&b=c\n" + kMarker + "6/\n", Endpoint{6, {}}},
      {"5000-byte line skipped whole", long_line + kMarker + "4001\n", Endpoint{4001, {}}},
      {"4095 bytes plus line feed examined", line_4096 + kMarker + "1\n", Endpoint{4096, {}}},
      {"4096 bytes plus line feed skipped", line_4097 + kMarker + "1\n", Endpoint{1, {}}},
      {"invalid UTF-8 skipped", "\xff " + kMarker + "10/\n" + kMarker + "11/\n", Endpoint{11, {}}},
      {"overlong UTF-8 skipped", "\xc0\xaf " + kMarker + "10/\n" + kMarker + "12/\n", Endpoint{12, {}}},
      {"valid UTF-8 kept", "Запуск " + kMarker + "13/\n", Endpoint{13, {}}},
      {"no announcement", "hello\nworld\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"only a too-long line", std::string(9000, 'y'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = announce(c.output);
    // Parse failures show up as nullopt, so ok() being false here could only come from a failed
    // read.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(ReadAnnouncement, ReadErrorIsReturned) {
  // A descriptor of -1 makes the first read fail. The error must be returned rather than turned
  // into nullopt.
  BufferedReader reader(-1);  // EBADF on the first read
  auto got = read_announcement(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), std::errc::bad_file_descriptor);
}

TEST(Endpoint, NavigationUrl) {
  // Without a token the URL ends at the slash. With one, the token is appended unchanged as the
  // token query parameter.
  EXPECT_EQ((Endpoint{51234, {}}.navigation_url()), "http://127.0.0.1:51234/");
  EXPECT_EQ((Endpoint{7, "a-B_9"}.navigation_url()), "http://127.0.0.1:7/?token=a-B_9");
}
