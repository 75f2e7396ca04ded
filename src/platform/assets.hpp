// A table of embedded web assets and how the window shell serves it: each file lives inside the
// executable as one brotli stream, in a constant table generated at build time from a build
// folder of web files (tools/embed_assets). The window shell answers every request of the main
// window's webview from the table it is given: it finds the file (with the fallbacks that let deep
// links of the web application load the page), decompresses it into a fresh buffer and, for an
// HTML page, attaches the security policy with the script hashes appended.
//
// The table is constant data: lookups need no lock and may run on any thread. Nothing is cached;
// every request decompresses again. Nothing here reads the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::platform {

enum class HashKind { kScript, kStyle };

// One source expression that admits a script or style: "'sha256-<Base64>'".
struct HashEntry {
  HashKind kind;
  std::string_view source;
};

// One file: its key ("/index.html", "/assets/main.js") and its bytes as one brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> data;
};

struct PageHashes {
  std::string_view page;
  std::span<const HashEntry> hashes;
};

// The whole table. `entries` is sorted by path in byte order (lookup is a binary search),
// `script_hashes` by text; `page_hashes` maps a page key to its own hash list.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const HashEntry> script_hashes;
  std::span<const PageHashes> page_hashes;

  // The decompressed bytes under `key`, or nullopt when no entry has that key or its data does
  // not decompress.
  std::optional<std::string> get(std::string_view key) const;

  // The hash entries of a page: the script-hash list, then the page's own list (if any).
  std::vector<HashEntry> page_hash_entries(std::string_view page) const;
};

// The key form of a path: "/" + its components joined by "/", split at "/" and "\", with empty
// and "." components dropped and ".." kept unresolved. "index.html" → "/index.html".
std::string asset_key(std::string_view path);

// Percent-decodes `text`; byte sequences that are not UTF-8 afterwards become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The content type of an asset from its leading bytes and its key's extension.
std::string content_type_of(std::string_view key, std::string_view bytes);

// The policy text with the hash sources appended: script hashes to script-src, style hashes to
// style-src, behind the sources already there; directives rejoined with "; ".
std::string policy_with_hashes(std::string_view policy, std::span<const HashEntry> hashes);

struct ServedAsset {
  std::string key;                    // the key that was found (not the requested path)
  std::string bytes;                  // decompressed
  std::string content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy of a page
};

// Serves one request path of the application's own protocol (query and fragment removed).
// Fails with "asset not found: <path>" only when nothing matches, not even "/index.html".
// `policy` is the configured security policy; pages get it extended with their hashes.
// `debug`, when given, receives one line before each fallback that is tried.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::optional<std::string_view> policy,
                                const std::function<void(const std::string&)>& debug = {});

}  // namespace tessary::platform
