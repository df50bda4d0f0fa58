// The web views' proxy plan against GIO's default proxy resolver (what WebKit asks without
// custom settings, and what every other GTK application on the desktop follows): for each
// environment and desktop setting, a child process answers for both, and remote addresses must
// go where GIO sends them while loopback goes direct whatever GIO says.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// As the network stack asks: scheme, host and port always written out.
const std::vector<std::string> kRemote = {
    "http://example.com:80/",  "https://example.com:443/", "http://sub.example.com:80/",
    "https://sub.example.com:443/", "https://other.org:443/", "http://example.com:8080/",
    "http://93.184.216.34:80/", "https://[2001:db8::1]:443/", "http://intranet:80/",
};
// Loopback as WebKit writes it after reading any spelling of it ("127.1", "0x7f.1" and
// "2130706433" become 127.0.0.1, "[0:0:0:0:0:0:0:1]" [::1], "LOCALHOST" localhost): first the
// forms GNOME's default ignored hosts name, then those it keeps apart: IPv4-mapped, a name with
// its final dot, and the unspecified addresses, which the kernel connects to this machine
// (WebKit refuses 0.0.0.0 itself).
const std::vector<std::string> kLoopback = {
    "http://127.0.0.1:8080/",      "http://127.1.2.3:80/",           "http://localhost:8080/",
    "https://localhost:443/",      "http://x.localhost:80/",         "http://[::1]:8080/",
    "http://[::ffff:7f00:1]:80/",  "https://[::ffff:7f01:203]:443/", "http://localhost.:8080/",
    "https://x.localhost.:443/",   "http://[::]:80/",                "http://[::ffff:0:0]:80/",
};
constexpr size_t kLoopbackGnomeNames = 6;

struct Answer {
  std::string gio;
  std::string plan;
};

// The desktop's proxy settings as GSettings' keyfile backend reads them.
std::string gnome(const std::string& proxy_keys, const std::string& more = "") {
  return "[system/proxy]\n" + proxy_keys + "\n" + more;
}

std::map<std::string, Answer> ask(const std::vector<std::pair<std::string, std::string>>& variables,
                                  const std::string& settings, bool plan_only = false) {
  gchar* made = g_dir_make_tmp("selvan-proxy-plan-XXXXXX", nullptr);
  EXPECT_NE(made, nullptr);
  if (made == nullptr) return {};
  const std::filesystem::path home(made);
  g_free(made);
  std::filesystem::create_directories(home / "glib-2.0" / "settings");
  std::ofstream(home / "glib-2.0" / "settings" / "keyfile") << settings;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                  "XDG_CONFIG_HOME=" + home.string(), "GSETTINGS_BACKEND=keyfile"};
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  std::vector<std::string> argv = {PROXY_PROBE};
  if (plan_only) argv.push_back("--plan-only");
  argv.insert(argv.end(), kRemote.begin(), kRemote.end());
  argv.insert(argv.end(), kLoopback.begin(), kLoopback.end());
  std::vector<char*> c_env, c_argv;
  for (auto& s : env) c_env.push_back(s.data());
  for (auto& s : argv) c_argv.push_back(s.data());
  c_env.push_back(nullptr);
  c_argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool spawned = g_spawn_sync(nullptr, c_argv.data(), c_env.data(), G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                    nullptr, &out, nullptr, &status, &error);
  std::map<std::string, Answer> answers;
  EXPECT_TRUE(spawned) << (error != nullptr ? error->message : "");
  if (!spawned) {
    g_clear_error(&error);
    std::filesystem::remove_all(home);
    return answers;
  }
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  std::istringstream lines(out);
  g_free(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    const auto second = line.find('\t', tab + 1);
    answers[line.substr(0, tab)] = {line.substr(tab + 1, second - tab - 1), line.substr(second + 1)};
  }
  std::filesystem::remove_all(home);
  return answers;
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> variables;
  std::string settings;
  // Remote addresses the plan cannot send where GIO does, each for a reason given in the table.
  std::set<std::string> differ;
  // The desktop's script decides, through GIO, for loopback its ignored hosts do not name.
  bool script = false;
};

TEST(ProxyPlan, RemoteAddressesGoWhereGioSendsThemAndLoopbackAlwaysDirect) {
  const std::string p = "http://proxy.test:3128";
  const std::string manual_http = "mode='manual'\n[system/proxy/http]\nhost='g.test'\nport=3\n";
  const Case cases[] = {
      {"nothing", {}, "", {}},
      // Many shells and container images set only the upper case.
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, "", {}},
      // The common /etc/environment line: GIO sends https through it too.
      {"http_proxy", {{"http_proxy", p}}, "", {}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, "", {}},
      {"https_proxy", {{"https_proxy", p}}, "", {}},
      {"http_proxy, HTTPS_PROXY", {{"http_proxy", p}, {"HTTPS_PROXY", "http://secure.test:1"}}, "", {}},
      {"the lower case first", {{"http_proxy", p}, {"HTTP_PROXY", "http://upper.test:1"}}, "", {}},
      {"an empty lower case hides the upper", {{"http_proxy", ""}, {"HTTP_PROXY", p}}, "", {}},
      {"an https_proxy that is no address", {{"http_proxy", p}, {"https_proxy", "garbage"}}, "", {}},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5://s.test:2"}}, "", {}},
      {"all_proxy, http_proxy", {{"all_proxy", "socks5://s.test:2"}, {"http_proxy", p}}, "", {}},
      {"a socks http_proxy", {{"http_proxy", "socks://s.test:2"}}, "", {}},
      {"a bare name", {{"http_proxy", "proxy"}}, "", {}},
      // libproxy's own values for automatic configuration, which it has no PAC runner for here.
      {"wpad://", {{"http_proxy", "wpad://"}}, "", {}},
      {"pac+", {{"http_proxy", p}, {"HTTPS_PROXY", "PAC+http://pac.test/proxy.pac"}}, "", {}},
      // GIO passes "host:port" on as it stands, and no connection can use it; the plan reads it
      // as an HTTP proxy, as curl does.
      {"host:port", {{"http_proxy", "proxy.test:3128"}}, "", {kRemote.begin(), kRemote.end()}},
      // GIO takes a name for that host alone; WebKit's ignored hosts always take its subdomains too.
      {"no_proxy host", {{"http_proxy", p}, {"no_proxy", "example.com"}}, "",
       {"http://sub.example.com:80/", "https://sub.example.com:443/"}},
      {"no_proxy blanks", {{"http_proxy", p}, {"no_proxy", " example.com ,other.org , 93.184.216.34"}}, "", {}},
      {"no_proxy ports", {{"http_proxy", p}, {"no_proxy", "example.com:8080,other.org:443,sub.example.com:0"}}, "",
       {}},
      {"no_proxy CIDR, bracketed IPv6", {{"http_proxy", p}, {"no_proxy", "93.184.0.0/16,[2001:db8::1]"}}, "", {}},
      {"no_proxy bare IPv6", {{"http_proxy", p}, {"no_proxy", "2001:db8::1,2001:db8::/32"}}, "", {}},
      // GIO takes ".example.com" and "*.example.com" for the subdomains alone.
      {"no_proxy leading dot", {{"http_proxy", p}, {"no_proxy", ".example.com"}}, "",
       {"http://example.com:80/", "https://example.com:443/", "http://example.com:8080/"}},
      {"no_proxy star dot", {{"http_proxy", p}, {"no_proxy", "*.example.com,*other.org"}}, "",
       {"http://example.com:80/", "https://example.com:443/", "http://example.com:8080/"}},
      {"no_proxy empty items", {{"http_proxy", p}, {"no_proxy", ",,other.org,, ,"}}, "", {}},
      // Entries empty as a host, which would end WebKit's reading of the names after them.
      {"no_proxy odd entries", {{"http_proxy", p}, {"no_proxy", ".,*.,:1,*,:443,example.com:99999999999999999999,other.org"}}, "", {}},
      {"no_proxy stray ,.", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com,."}}, "",
       {"http://sub.example.com:80/", "https://sub.example.com:443/"}},
      {"no_proxy upper-case name", {{"http_proxy", p}, {"no_proxy", "EXAMPLE.COM,other.org"}}, "", {}},
      // "<local>" (names without a dot) has no form among WebKit's ignored hosts.
      {"no_proxy <local>", {{"http_proxy", p}, {"no_proxy", "<local>,other.org"}}, "", {"http://intranet:80/"}},
      // A leading "-" sends only the listed hosts through the proxy; the plan sends everything direct.
      {"no_proxy inverted", {{"http_proxy", p}, {"no_proxy", "-example.com"}}, "",
       {"http://example.com:80/", "https://example.com:443/", "http://example.com:8080/"}},
      {"NO_PROXY", {{"http_proxy", p}, {"NO_PROXY", "other.org"}}, "", {}},
      {"an empty no_proxy hides NO_PROXY", {{"http_proxy", p}, {"no_proxy", ""}, {"NO_PROXY", "other.org"}}, "", {}},
      // GNOME's settings, which glib-networking reads only on a desktop that names GNOME; there
      // the variables count for nothing.
      {"GNOME none", {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", p}}, gnome("mode='none'"), {}},
      {"GNOME manual http", {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"http_proxy", "http://env.test:1"}},
       gnome(manual_http), {}},
      {"GNOME manual http, not for all", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("use-same-proxy=false\n" + manual_http), {}},
      {"GNOME manual every scheme", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome(manual_http, "[system/proxy/https]\nhost='h.test'\nport=4\n[system/proxy/socks]\nhost='s.test'\nport=5\n"),
       {}},
      {"GNOME manual socks", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("mode='manual'\n[system/proxy/socks]\nhost='s.test'\nport=5\n"), {}},
      {"GNOME manual with a password", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome(manual_http + "use-authentication=true\nauthentication-user='a b'\nauthentication-password='p@ss'\n"),
       {}},
      {"GNOME manual with a password and no user name", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome(manual_http + "use-authentication=true\nauthentication-user=''\nauthentication-password='s3cret'\n"),
       {}},
      // GIO drops an address that is no URI and goes on as if that host were unset, but for
      // https, which then follows no other proxy of its own.
      {"GNOME manual, a bare IPv6 host", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("mode='manual'\n[system/proxy/http]\nhost='2001:db8::5'\nport=3128\n"), {}},
      {"GNOME manual, a bare IPv6 https host, not for all", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("use-same-proxy=false\n" + manual_http + "[system/proxy/https]\nhost='2001:db8::5'\nport=3128\n"), {}},
      {"GNOME manual, own ignored hosts", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("ignore-hosts=['example.com', '93.184.0.0/16']\n" + manual_http), {}},
      {"GNOME manual, an empty ignored host", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("ignore-hosts=['other.org', '.', 'example.com']\n" + manual_http), {}},
      {"GNOME automatic", {{"XDG_CURRENT_DESKTOP", "GNOME"}},
       gnome("mode='auto'\nautoconfig-url='http://127.0.0.1:9/proxy.pac'"), {}, true},
      {"another desktop", {{"XDG_CURRENT_DESKTOP", "KDE"}, {"http_proxy", p}}, gnome(manual_http), {}},
      {"GIO told to use libproxy", {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"GIO_USE_PROXY_RESOLVER", "libproxy"},
                                    {"http_proxy", p}}, gnome(manual_http), {}},
      {"GIO told to use no proxy", {{"GIO_USE_PROXY_RESOLVER", "dummy"}, {"http_proxy", p}}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = ask(c.variables, c.settings);
    ASSERT_EQ(answers.size(), kRemote.size() + kLoopback.size());
    for (const std::string& address : kRemote) {
      const Answer& a = answers.at(address);
      if (c.differ.count(address) != 0) {
        EXPECT_NE(a.plan, a.gio) << address << " now agrees with GIO: " << a.gio;
      } else {
        EXPECT_EQ(a.plan, a.gio) << address;
      }
    }
    for (size_t i = 0; i < kLoopback.size(); ++i) {
      const Answer& a = answers.at(kLoopback[i]);
      EXPECT_EQ(a.plan, c.script && i >= kLoopbackGnomeNames ? a.gio : "direct://") << kLoopback[i];
    }
  }
}

// Where no GSettings schemas are installed, GIO aborts a process that asks for its default
// resolver; the plan does not ask it there and reads the variables.
TEST(ProxyPlan, WithoutGSettingsSchemasTheVariablesAreReadAndNothingAborts) {
  const auto answers =
      ask({{"XDG_DATA_DIRS", "/nonexistent"}, {"XDG_CURRENT_DESKTOP", "GNOME"}, {"http_proxy", "http://proxy.test:3128"},
           {"no_proxy", "other.org"}},
          "", true);
  ASSERT_EQ(answers.size(), kRemote.size() + kLoopback.size());
  EXPECT_EQ(answers.at("https://example.com:443/").plan, "http://proxy.test:3128");
  EXPECT_EQ(answers.at("https://other.org:443/").plan, "direct://");
  for (const std::string& address : kLoopback) EXPECT_EQ(answers.at(address).plan, "direct://") << address;
}

}  // namespace
