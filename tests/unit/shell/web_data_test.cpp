// Which folders WebKit is given for the pages' data, its cache and the panes' rule lists: only
// folders whose paths are UTF-8, which WebKit opens under exactly that name; the data and the cache
// both or neither; the rule lists in the runtime folder when the cache folder cannot be named.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/gtk/web_data.h"

namespace {

namespace fs = std::filesystem;
using platform::gtk::web_folders;

// These bytes are not valid UTF-8, so any path under this home is one web_folders must refuse.
const std::string kKoi8Home = "/home/\xf0\xc5\xd4\xd2";  // «Петр» in KOI8-R bytes
// The same home written in UTF-8, which web_folders passes through.
const std::string kUtf8Home = "/home/Пётр";

// A named data folder comes back with "/webkit" appended, and the rule lists go under cache +
// "/rules". When the data path is not UTF-8, both data and cache are dropped, even a UTF-8 cache
// such as /var/cache/user. The rules then stay in that cache if it can be named; otherwise they go
// to runtime/id/rules, but only from an absolute UTF-8 runtime folder. No data folder at all drops
// both without a loss message.
TEST(WebFolders, WebKitGetsOnlyFoldersItCanName) {
  struct Case {
    std::string name;
    std::optional<fs::path> data, runtime;
    fs::path cache;
    std::optional<fs::path> data_expected, cache_expected, rules_expected;
    bool loss;
  };
  const std::string id = "ru.selvan.desktop";
  const Case cases[] = {
      {"a home named in UTF-8", fs::path(kUtf8Home + "/.local/share/" + id), "/run/user/1000",
       kUtf8Home + "/.cache/" + id, fs::path(kUtf8Home + "/.local/share/" + id + "/webkit"),
       fs::path(kUtf8Home + "/.cache/" + id), fs::path(kUtf8Home + "/.cache/" + id + "/rules"), false},
      {"a home named in KOI8-R", fs::path(kKoi8Home + "/.local/share/" + id), "/run/user/1000",
       kKoi8Home + "/.cache/" + id, std::nullopt, std::nullopt, fs::path("/run/user/1000/" + id + "/rules"), true},
      {"only the data folder unnamed: neither is kept", fs::path(kKoi8Home + "/.local/share/" + id),
       "/run/user/1000", "/var/cache/user/" + id, std::nullopt, std::nullopt,
       fs::path("/var/cache/user/" + id + "/rules"), true},
      {"no runtime folder either", fs::path(kKoi8Home + "/.local/share/" + id), std::nullopt,
       kKoi8Home + "/.cache/" + id, std::nullopt, std::nullopt, std::nullopt, true},
      {"a relative runtime folder", fs::path(kKoi8Home + "/.local/share/" + id), "run/user/1000",
       kKoi8Home + "/.cache/" + id, std::nullopt, std::nullopt, std::nullopt, true},
      {"a runtime folder not named in UTF-8", fs::path(kKoi8Home + "/.local/share/" + id), "/run/\xf0",
       kKoi8Home + "/.cache/" + id, std::nullopt, std::nullopt, std::nullopt, true},
      {"no data folder: nothing kept, nothing to say", std::nullopt, std::nullopt, "/home/u/.cache/" + id,
       std::nullopt, std::nullopt, fs::path("/home/u/.cache/" + id + "/rules"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument order is data, cache, runtime, id, which differs from the field order of Case.
    const auto folders = web_folders(c.data, c.cache, c.runtime, id);
    EXPECT_EQ(folders.data, c.data_expected);
    EXPECT_EQ(folders.cache, c.cache_expected);
    EXPECT_EQ(folders.rules, c.rules_expected);
    // `loss` is the text printed on stderr; here only its presence is compared.
    EXPECT_EQ(!folders.loss.empty(), c.loss) << folders.loss;
  }
}

// Each of the four non-UTF-8 bytes appears as one U+FFFD in the message. When the cache cannot be
// named either and no runtime folder is given, the rule lists are lost too, and the message adds
// that the panes stay empty.
TEST(WebFolders, TheLineOnStderrNamesTheFolderReadablyAndWhatIsLost) {
  const std::string id = "ru.selvan.desktop";
  const auto kept = web_folders(fs::path(kKoi8Home + "/.local/share/" + id), "/var/cache/" + id, std::nullopt, id);
  EXPECT_EQ(kept.loss, "the web pages keep no data on disk this run: WebKit cannot open /home/\uFFFD\uFFFD\uFFFD\uFFFD"
                       "/.local/share/ru.selvan.desktop, whose path is not UTF-8");
  const auto lost = web_folders(fs::path(kKoi8Home + "/.local/share/" + id), kKoi8Home + "/.cache/" + id,
                                std::nullopt, id);
  EXPECT_NE(lost.loss.find("the panes stay empty"), std::string::npos) << lost.loss;
}

}  // namespace
