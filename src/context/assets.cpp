/*
 * Serves the compiled-in page files. find binary-searches the key-sorted table, and get inflates
 * one stored Brotli stream into a buffer of its recorded size. serve maps a request path to a key
 * and adds the extended policy to HTML answers.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "platform/url/url.h"

namespace context {

const AssetFile* AssetStore::find(std::string_view key) const {
  // lower_bound needs the table sorted by key; in an unsorted table, present keys can look
  // missing.
  auto it = std::lower_bound(table_.files.begin(), table_.files.end(), key,
                             [](const AssetFile& f, std::string_view k) { return f.key < k; });
  if (it == table_.files.end() || it->key != key) {
    return nullptr;
  }
  return &*it;
}

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const AssetFile* file = find(key);
  if (file == nullptr) {
    return std::nullopt;
  }
  std::string out(file->plain_size, '\0');
  // Holds the available size on entry and the bytes written on exit, so a stream that inflates to
  // fewer bytes also fails the size check.
  std::size_t size = out.size();
  // The stored size bounds the output: a stream that wants more than that is not ours.
  if (BrotliDecoderDecompress(file->brotli.size(), reinterpret_cast<const std::uint8_t*>(file->brotli.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file->plain_size) {
    return std::nullopt;
  }
  return out;
}

std::string AssetStore::document_policy() const {
  std::string policy = policy_;
  // CSP Level 3 §2.3.1: hash sources are listed beside 'self' in one script-src directive.
  policy += "; script-src 'self'";
  // With policy "default-src 'self'" and one hash H, the result is "default-src 'self'; script-src
  // 'self' H".
  for (std::string_view hash : table_.script_hashes) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

std::optional<Asset> AssetStore::serve(std::string_view path) const {
  // The slash is trimmed before percent decoding, so "/docs/" becomes key "/docs" while an encoded
  // trailing %2F survives. A path of "/" becomes empty and is served as "/index.html".
  if (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::string decoded = platform::url::percent_decode(path);
  if (!decoded.empty() && decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  if (decoded.empty()) {
    decoded = "index.html";
  }
  const std::string key = "/" + decoded;
  auto body = get(key);
  if (!body) {
    return std::nullopt;
  }
  const AssetFile* file = find(key);
  Asset asset{std::move(*body), std::string(file->mime), std::nullopt};
  // The suffix test is case-sensitive: "/index.html" gets the policy, "/page.HTML" does not.
  if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
    asset.content_security_policy = document_policy();
  }
  return asset;
}

}  // namespace context
