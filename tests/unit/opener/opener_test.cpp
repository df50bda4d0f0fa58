// The opener with a stand-in handler: a desktop entry in private XDG folders, registered as the
// default for the scheme x-selvan-test, whose program writes its one argument into a FIFO that
// the test reads. Reading the FIFO is how the test waits for the program; no sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/opener/opener.h"

namespace {

std::string g_root;

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// GIO reads the XDG folders once per process, so they are laid out before its first use.
class OpenerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/selvan-opener.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    for (const char* dir : {"/data", "/data/applications", "/config", "/sys-data", "/sys-config", "/bin"})
      mkdir((g_root + dir).c_str(), 0700);
    ASSERT_EQ(mkfifo((g_root + "/fifo").c_str(), 0600), 0);

    write_file(g_root + "/bin/handler", "#!/bin/sh\nprintf '%s' \"$1\" > '" + g_root + "/fifo'\n", 0755);
    write_file(g_root + "/data/applications/selvan-stand-in.desktop",
               "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + g_root +
                   "/bin/handler %u\nMimeType=x-scheme-handler/x-selvan-test;\nNoDisplay=true\n");
    write_file(g_root + "/data/applications/selvan-missing-program.desktop",
               "[Desktop Entry]\nType=Application\nName=Missing\nExec=" + g_root +
                   "/bin/not-there %u\nMimeType=x-scheme-handler/x-selvan-broken;\n");
    write_file(g_root + "/config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/x-selvan-test=selvan-stand-in.desktop\n"
               "x-scheme-handler/x-selvan-broken=selvan-missing-program.desktop\n");

    setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (g_root + "/sys-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (g_root + "/sys-config").c_str(), 1);
    // Keep GIO from asking a desktop session (portal, D-Bus activation) instead of the entries.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("GIO_USE_PORTALS", "0", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override { std::system(("rm -rf '" + g_root + "'").c_str()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OpenerEnvironment);

// Opens the FIFO for reading before the launch, then reads what the handler wrote.
class Received {
 public:
  Received() { fd_ = open((g_root + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
  ~Received() {
    if (fd_ >= 0) close(fd_);
  }
  // Until the handler closes its end; the bound only keeps a broken launch from hanging the run.
  std::string text() {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return out + "<nothing arrived>";
      char buf[512];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || !(p.revents & POLLIN)) {
        return out;
      }
    }
  }

 private:
  int fd_ = -1;
};

TEST(Opener, DefaultHandlerGetsTheAddressAsOneArgument) {
  const std::string addresses[] = {
      "x-selvan-test://open?state=abc&code=1",
      // Shell syntax arrives as bytes: no shell stands between the opener and the program.
      "x-selvan-test:/$(touch%20x);`id`|a b'c\"d",
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    Received received;
    auto r = platform::opener::open_default(address);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(received.text(), address);
  }
}

TEST(Opener, NamedEntryGetsTheAddressFromAnotherThread) {
  Received received;
  bool ok = false;
  std::thread t([&] { ok = platform::opener::open_with("selvan-stand-in.desktop", "https://selvan.ru/a?b=c").ok(); });
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(received.text(), "https://selvan.ru/a?b=c");
}

TEST(Opener, FailuresAreValues) {
  struct Case {
    const char* name;
    bool with_entry;
    const char* entry;
    const char* address;
  };
  const Case cases[] = {
      {"scheme without a handler", false, "", "x-selvan-unhandled://a"},
      {"program of the handler missing", false, "", "x-selvan-broken://a"},
      {"empty address", false, "", ""},
      {"entry not installed", true, "yandex-browser.desktop", "https://selvan.ru/"},
      {"entry with a missing program", true, "selvan-missing-program.desktop", "https://selvan.ru/"},
      {"empty entry name", true, "", "https://selvan.ru/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.with_entry ? platform::opener::open_with(c.entry, c.address) : platform::opener::open_default(c.address);
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
