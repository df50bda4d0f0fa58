/*
 * Tests Preferences::read, which takes an optional home folder and returns a record of two zoom
 * levels, a device id, a legacy data folder and a last tab, each possibly empty. The LegacyHome
 * fixture builds a fresh home for every test. It writes the property list as XML, or as binary by
 * converting the XML with plistutil. Each case compares the whole record, covering key types and
 * ranges, roots that are not a dict, files that cannot be read, the user's locale, and the order
 * in which data-folder candidates are chosen.
 */
#include "legacy/preferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/files/unreadable.h"
#include "support/locales/user_locale.h"

namespace fs = std::filesystem;

namespace legacy {
// The record as a reader sees it in a failure message.
void PrintTo(const Preferences& p, std::ostream* os) {
  // Each optional field prints as its value or as none, so a failing comparison shows which field
  // differed.
  const auto field = [os](const char* name, const auto& value) {
    *os << name << "=";
    if (value) {
      *os << *value;
    } else {
      *os << "none";
    }
    *os << " ";
  };
  field("computer_zoom", p.computer_zoom);
  field("server_zoom", p.server_zoom);
  field("device_id", p.device_id);
  field("legacy_dir", p.legacy_dir);
  *os << "last_tab=" << (!p.last_tab ? "none" : *p.last_tab == Tab::Server ? "server" : "computer");
}
}  // namespace legacy
using legacy::Preferences;
using legacy::Tab;

namespace {

// A private home folder under the build tree, emptied for each test.
class LegacyHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder joins the test name and process id, so separate processes running the same test
    // do not share a home.
    home_ = fs::path(SELVAN_BINARY_DIR) / "test-tmp" / "legacy" /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(getpid()));
    // Removing first clears anything left by an earlier run that stopped before TearDown.
    fs::remove_all(home_);
    fs::create_directories(home_ / "Library/Preferences");
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path plist_path() const { return home_ / legacy::kPreferencesFile; }

  void write(const fs::path& path, const std::string& text) {
    // A temporary stream writes the bytes unchanged in binary mode and closes at the end of the
    // statement, so the file is complete before any read.
    std::ofstream(path, std::ios::binary) << text;
  }

  // The property list with this XML body under <plist>, as XML or converted to binary.
  void write_plist(const std::string& body, bool binary) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">" + body + "</plist>\n";
    // XML goes straight to the list's path; a binary list is made by converting a separate XML
    // copy.
    if (!binary) return write(plist_path(), xml);
    const fs::path source = home_ / "source.xml";
    write(source, xml);
    const std::string command = "plistutil -f bin -i '" + source.string() + "' -o '" + plist_path().string() + "'";
    // A failed ASSERT here ends only this helper, not the test, though the failure is still
    // recorded.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(plist_path(), std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    // The first eight bytes confirm the converter really produced the binary format.
    ASSERT_EQ(magic, "bplist00");
  }

  fs::path home_;
};

// dict and key build raw XML fragments, and key places a value element right after its key
// element.
std::string dict(const std::string& entries) { return "<dict>" + entries + "</dict>"; }
std::string key(const std::string& k, const std::string& value) { return "<key>" + k + "</key>" + value; }

}  // namespace

TEST_F(LegacyHome, ReadsTheFourKeysWithTheirTypesAndRanges) {
  struct Case {
    std::string name;
    std::string body;
    Preferences expected;
  };
  const std::string zoom_c = "ru.selvan.zoom.computer";
  const std::string zoom_s = "ru.selvan.zoom.server";
  const std::string tab = "ru.selvan.window.lastTab";
  const std::string device = "ru.selvan.device.id";
  // Zooms must be reals from 0.5 to 3.0 inclusive, and the tab an integer 0 (Computer) or 1
  // (Server). The device id may be any string and is kept as written. Any other type or value
  // leaves that field empty, unknown keys are ignored, and a root that is not a dict gives
  // nothing.
  const Case cases[] = {
      {"all four", dict(key(device, "<string>dev-1_A</string>") + key(tab, "<integer>1</integer>") +
                        key(zoom_c, "<real>1.25</real>") + key(zoom_s, "<real>2.0</real>") +
                        key("other", "<true/>")),
       {1.25, 2.0, "dev-1_A", std::nullopt, Tab::Server}},
      {"zoom bounds included", dict(key(zoom_c, "<real>0.5</real>") + key(zoom_s, "<real>3.0</real>")),
       {0.5, 3.0, std::nullopt, std::nullopt, std::nullopt}},
      {"zoom just outside", dict(key(zoom_c, "<real>0.49</real>") + key(zoom_s, "<real>3.01</real>")),
       {}},
      {"integer zoom is another type", dict(key(zoom_c, "<integer>2</integer>") + key(zoom_s, "<string>1.0</string>")),
       {}},
      {"tab 0", dict(key(tab, "<integer>0</integer>")), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, Tab::Computer}},
      {"tab 2", dict(key(tab, "<integer>2</integer>")), {}},
      {"tab -1", dict(key(tab, "<integer>-1</integer>")), {}},
      {"tab as string", dict(key(tab, "<string>1</string>")), {}},
      {"tab as real", dict(key(tab, "<real>1.0</real>")), {}},
      {"device id of another type", dict(key(device, "<integer>7</integer>")), {}},
      {"device id taken unchanged", dict(key(device, "<string> не токен </string>")),
       {std::nullopt, std::nullopt, " не токен ", std::nullopt, std::nullopt}},
      {"array root", "<array><string>ru.selvan.device.id</string><integer>1</integer></array>", {}},
      {"string root", "<string>x</string>", {}},
  };
  for (const auto& c : cases) {
    // Every case runs in both formats, and the second write replaces the first file.
    for (bool binary : {false, true}) {
      SCOPED_TRACE(c.name + (binary ? " (binary)" : " (XML)"));
      write_plist(c.body, binary);
      // legacy_dir stays empty in every row because no candidate data folder exists here.
      EXPECT_EQ(Preferences::read(home_), c.expected);
    }
  }
}

// GTK's start has set the user's locale before the read, and in these the C library reads "1.25"
// as 1: the property list must read as it does in C, and the process keep the user's locale.
TEST_F(LegacyHome, ZoomsReadTheSameInTheUsersLocale) {
  // The list is written before the locale switch, so only the read itself runs under the user's
  // locale.
  const std::string body = dict(key("ru.selvan.zoom.computer", "<real>1.25</real>") +
                                key("ru.selvan.zoom.server", "<real>0.75</real>"));
  const Preferences expected{1.25, 0.75, std::nullopt, std::nullopt, std::nullopt};
  for (const char* locale : {"ru_RU.UTF-8", "tr_TR.UTF-8", "de_DE.UTF-8"}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(locale) + (binary ? " (binary)" : " (XML)"));
      write_plist(body, binary);
      const test_locales::UserLocale user(locale);
      ASSERT_TRUE(user.taken()) << "the build compiles the locale into build/test-locales";
      ASSERT_STREQ(std::localeconv()->decimal_point, ",");
      EXPECT_EQ(Preferences::read(home_), expected);
      EXPECT_STREQ(std::localeconv()->decimal_point, ",") << "the process keeps the user's locale";
    }
  }
}

TEST_F(LegacyHome, UnreadablePropertyListsGiveNoValues) {
  // Empty input, text, a binary header with nothing valid after it, and truncated XML must each
  // give an all-empty record rather than partial values.
  const std::string bodies[] = {"", "not a property list", "bplist00\x01\x02", "<plist><dict><key>a</key>"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    write(plist_path(), body);
    EXPECT_EQ(Preferences::read(home_), Preferences{});
  }
  // A missing file also gives an empty record.
  fs::remove(plist_path());
  EXPECT_EQ(Preferences::read(home_), Preferences{});
  fs::create_directory(plist_path());  // a folder where the file should be
  EXPECT_EQ(Preferences::read(home_), Preferences{});
}

TEST_F(LegacyHome, DataFolderCandidatesInOrder) {
  struct Case {
    std::string name;
    bool selvan_dir, selvan_file, demo_dir, selvan_link;
    std::optional<std::string> expected;
  };
  // The Cyrillic-named folder is tried before the demo folder, and a candidate counts only if it
  // is a folder or a symlink to one. For a link, the stored path is the candidate's own path under
  // home, not the link's target.
  const Case cases[] = {
      {"both: the Russian name wins", true, false, true, false, "Сельван"},
      {"only SelvanDemo", false, false, true, false, "SelvanDemo"},
      {"only Сельван", true, false, false, false, "Сельван"},
      {"Сельван is a file: skipped", false, true, true, false, "SelvanDemo"},
      {"Сельван is a file, no other", false, true, false, false, std::nullopt},
      {"a link to a folder counts", false, false, true, true, "Сельван"},
      {"neither", false, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no candidates, and the symlink target is removed too.
    fs::remove_all(home_ / "Сельван");
    fs::remove_all(home_ / "SelvanDemo");
    fs::remove_all(home_ / "elsewhere");
    if (c.selvan_dir) fs::create_directory(home_ / "Сельван");
    if (c.selvan_file) write(home_ / "Сельван", "file");
    if (c.demo_dir) fs::create_directory(home_ / "SelvanDemo");
    if (c.selvan_link) {
      fs::create_directory(home_ / "elsewhere");
      fs::create_directory_symlink(home_ / "elsewhere", home_ / "Сельван");
    }
    auto prefs = Preferences::read(home_);
    if (c.expected) {
      ASSERT_TRUE(prefs.legacy_dir.has_value());
      EXPECT_EQ(*prefs.legacy_dir, home_ / *c.expected);
    } else {
      EXPECT_FALSE(prefs.legacy_dir.has_value());
    }
  }
}

TEST_F(LegacyHome, ArrayRootStillFindsTheDataFolder) {
  // A root that is not a dict drops all keys, but the data-folder search still runs.
  write_plist("<array><real>1.0</real></array>", false);
  fs::create_directory(home_ / "SelvanDemo");
  Preferences expected;
  expected.legacy_dir = home_ / "SelvanDemo";
  EXPECT_EQ(Preferences::read(home_), expected);
}

TEST_F(LegacyHome, WithoutAHomeFolderNothingIsRead) {
  write_plist(dict(key("ru.selvan.device.id", "<string>d</string>")), false);
  fs::create_directory(home_ / "Сельван");
  // With no home given, neither the list nor the folder is looked for, even though both exist
  // under home_.
  EXPECT_EQ(Preferences::read(std::nullopt), Preferences{});
}

// Whatever stands where the property list belongs (a pipe, a folder, a failing disk, a huge file),
// the read returns without its values and still finds the data folder.
TEST_F(LegacyHome, PropertyListThatCannotBeReadNeitherBlocksNorThrows) {
  fs::create_directory(home_ / "SelvanDemo");
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                          dict(key("ru.selvan.device.id", "<string>dev</string>")) + "</plist>\n";
  Preferences expected;
  expected.legacy_dir = home_ / "SelvanDemo";
  // Each unreadable kind is laid at the list's path, and the read runs under run_bounded, which
  // must report that it returned.
  for (const auto kind : test_files::kAllUnreadable) {
    SCOPED_TRACE(test_files::name(kind));
    test_files::lay(plist_path(), kind, legacy::kMaxPropertyListBytes, xml);
    Preferences read;
    const auto outcome = test_files::run_bounded([&] { read = Preferences::read(home_); }, {plist_path()});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    // device_id stays empty while legacy_dir is still found.
    EXPECT_EQ(read, expected);
  }
  // The same list padded to exactly the cap is still read.
  test_files::lay(plist_path(), test_files::Unreadable::OverCap, legacy::kMaxPropertyListBytes - 1, xml);
  expected.device_id = "dev";
  // The expected record now includes the device id, so this read must actually parse the list.
  EXPECT_EQ(Preferences::read(home_), expected);
}
