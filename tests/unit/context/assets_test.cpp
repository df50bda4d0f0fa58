// The page-file table: files come back decompressed with their MIME type, the request path rules,
// and the policy delivered with HTML documents, for a small fixture folder and for the real ui/.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "context/app_context.h"
#include "context/assets.h"

namespace fixture {
// The asset table for tests/unit/context/fixture_ui that the fixture tests serve.
context::AssetTable assets();
}

namespace {

namespace fs = std::filesystem;

// The same policy text the application context carries, so fixture documents are checked against
// the policy the shell uses.
const char kPolicy[] = "default-src 'self'; connect-src 'none'; img-src 'self' data:";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CSP Level 3 hash source of the bytes, computed here independently of the generator.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 of 32 bytes is 44 characters, and EVP_EncodeBlock adds a terminating NUL. So 64 bytes
  // leave room and the buffer reads as a C string.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string expected_mime(const fs::path& file) {
  const auto ext = file.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  // Any other extension gets a placeholder that no served type equals, so an unexpected kind of
  // file fails the test.
  return "?";
}

// Every file below the folder, served under its key, equals the file on disk.
void expect_serves_folder(const context::AssetStore& store, const fs::path& root) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // The key is the path below the root, with forward slashes and one leading slash: img/dot.png
    // becomes /img/dot.png.
    const std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    SCOPED_TRACE(key);
    auto served = store.serve(key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, read(entry.path()));
    EXPECT_EQ(served->mime, expected_mime(entry.path()));
    EXPECT_EQ(served->content_security_policy.has_value(), entry.path().extension() == ".html");
    ++files;
  }
  // Equal counts mean the table holds no entries beyond the files on disk.
  EXPECT_EQ(files, store.table().files.size());
}

TEST(AssetTable, ServesEveryFixtureFileDecompressedWithItsType) {
  context::AssetStore store(fixture::assets(), kPolicy);
  expect_serves_folder(store, fs::path(SELVAN_SOURCE_DIR) / "tests/unit/context/fixture_ui");
}

TEST(AssetTable, RequestPathsResolveToKeys) {
  context::AssetStore store(fixture::assets(), kPolicy);
  const std::string index = read(fs::path(SELVAN_SOURCE_DIR) / "tests/unit/context/fixture_ui/index.html");
  const std::string css = read(fs::path(SELVAN_SOURCE_DIR) / "tests/unit/context/fixture_ui/style.css");
  struct Case {
    const char* path;
    const std::string* body;  // nullptr: not served
  };
  // Empty, / and the bare name all reach index.html, which also accepts a single trailing slash,
  // and percent escapes are decoded. A case difference, a doubled slash, a directory, a ..
  // segment, a lone % and an unstripped query are all refused.
  const Case cases[] = {
      {"", &index},
      {"/", &index},
      {"/index.html", &index},
      {"index.html", &index},
      {"/index.html/", &index},
      {"/style.css", &css},
      {"/st%79le.css", &css},
      {"/STYLE.CSS", nullptr},
      {"/style.css//", nullptr},
      {"/missing.js", nullptr},
      {"/img", nullptr},
      {"/../style.css", nullptr},
      {"/%", nullptr},
      {"/index.html?x=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = store.serve(c.path);
    ASSERT_EQ(served.has_value(), c.body != nullptr);
    if (served) {
      EXPECT_EQ(served->body, *c.body);
    }
  }
}

TEST(AssetTable, DocumentsCarryThePolicyWithTheScriptHash) {
  context::AssetStore store(fixture::assets(), kPolicy);
  auto index = store.serve("/");
  auto script = store.serve("/app.js");
  ASSERT_TRUE(index && script);
  ASSERT_TRUE(index->content_security_policy);
  // The document policy is the base policy followed by script-src 'self' and the hash of the
  // script as served.
  EXPECT_EQ(*index->content_security_policy, std::string(kPolicy) + "; script-src 'self' " + hash_source(script->body));
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_FALSE(store.serve("/img/dot.png")->content_security_policy);
}

TEST(AssetTable, AStreamThatDoesNotDecodeIsNotServed) {
  // The first stream does not decode at all. The second decodes to fewer bytes than its plain size
  // claims, and both are refused.
  static const char garbage[] = "\x1b\xff\xff\xff not brotli";
  static const char truncated_len[] = "\x0b\x02\x80hello\x03";  // "hello", recorded as longer
  static const context::AssetFile files[] = {
      {"/a.html", "text/html", std::string_view(garbage, sizeof garbage - 1), 10},
      {"/b.css", "text/css", std::string_view(truncated_len, sizeof truncated_len - 1), 50},
  };
  context::AssetStore store(context::AssetTable{files, {}}, kPolicy);
  EXPECT_FALSE(store.serve("/a.html"));
  EXPECT_FALSE(store.serve("/b.css"));
  // With no /index.html entry, the root path has nothing to serve.
  EXPECT_FALSE(store.serve("/"));
}

TEST(AssetTable, TheShellPageFilesAreServedAsInUi) {
  auto built = context::inner(context::ui_assets());
  ASSERT_TRUE(built.ok()) << built.error();
  const fs::path ui = fs::path(SELVAN_SOURCE_DIR) / "ui";
  expect_serves_folder(built->assets, ui);
  std::size_t stored = 0;
  std::size_t plain = 0;
  for (const auto& file : built->assets.table().files) {
    stored += file.brotli.size();
    plain += file.plain_size;
  }
  // The stored streams together must be smaller than the plain files, so compression is actually
  // applied.
  EXPECT_LT(stored, plain);
  if (!fs::exists(ui / "shell.js")) {
    GTEST_SKIP() << "ui/ has no shell.js yet";
  }
  auto index = built->assets.serve("/");
  auto script = built->assets.serve("/shell.js");
  ASSERT_TRUE(index && script && index->content_security_policy);
  EXPECT_NE(index->content_security_policy->find("script-src 'self' " + hash_source(script->body)),
            std::string::npos);
  // The 8 characters of 'sha256-, plus 44 of base64 for 32 bytes, plus the closing quote make 53.
  EXPECT_EQ(hash_source(script->body).size(), 53u);
}

}  // namespace
