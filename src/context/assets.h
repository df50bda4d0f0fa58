// The embedded page files of the shell page: a table made at build time (tools/assets), each
// file one Brotli stream (RFC 7932), served decompressed under the application origin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace context {

struct AssetFile {
  std::string_view key;     // "/index.html"
  std::string_view mime;    // by the file's extension
  std::string_view brotli;  // the stored stream
  std::size_t plain_size;
};

// Sorted by key; script_hashes are CSP hash sources ("'sha256-…'") of the scripts as embedded.
struct AssetTable {
  std::span<const AssetFile> files;
  std::span<const std::string_view> script_hashes;
};

struct Asset {
  std::string body;
  std::string mime;
  std::optional<std::string> content_security_policy;
};

class AssetStore {
 public:
  AssetStore(AssetTable table, std::string policy) : table_(table), policy_(std::move(policy)) {}

  // The file under this exact key, decompressed; nullopt for an unknown key or a stream that does
  // not decode to the recorded size.
  std::optional<std::string> get(std::string_view key) const;

  // Answers a request path: one trailing "/" dropped, percent escapes decoded, the empty path is
  // "index.html". HTML documents carry the policy extended by script-src with the hashes.
  std::optional<Asset> serve(std::string_view path) const;

  // The policy delivered with HTML documents.
  std::string document_policy() const;

  const AssetTable& table() const { return table_; }

 private:
  const AssetFile* find(std::string_view key) const;

  AssetTable table_;
  std::string policy_;
};

}  // namespace context
