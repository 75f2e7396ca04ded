/*
 * Turns a request path into a served web asset taken from a table of brotli streams. serve_asset
 * decodes the path, tries four candidate names in turn, normalizes each to a key and looks it up;
 * the first entry that decompresses is the answer. Its type then comes from the extension or the
 * leading bytes, and a page with a configured policy gets its hashes merged into that text. The
 * functions share no mutable state: each call works on its own buffers.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "wire/utf8_text.hpp"

namespace tessary::platform {

namespace {

// Owns one decoder instance, so each return path of brotli_decompress frees it. A copy would
// destroy the same instance twice, so keep it a plain local.
struct BrotliDecoder {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  ~BrotliDecoder() {
    if (state) BrotliDecoderDestroyInstance(state);
  }
};

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoder decoder;
  if (!decoder.state) return std::nullopt;
  std::string out;
  size_t available_in = data.size();
  const uint8_t* next_in = data.data();
  char buffer[64 * 1024];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is the room left unused: with 31072 bytes free, 65536 - 31072 = 34464 were
    // written. The append comes before the result is examined, since the final pass can carry
    // output too.
    out.append(buffer, sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after a complete stream mean the entry is not one brotli stream.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or a stream that ends before its last block.
    return std::nullopt;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts off the folders first, so that a dot in a folder name is not taken for an extension:
// "/v1.2/readme" gives "", while "/js/App.min.JS" gives "js".
std::string extension_of(std::string_view key) {
  const size_t slash = key.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  return ext;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// HTML by its first markup: a doctype or one of the document's outer elements, case-insensitive,
// after an optional byte-order mark and white space.
bool looks_like_html(std::string_view bytes) {
  if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  while (!bytes.empty() && is_ascii_space(bytes.front())) bytes.remove_prefix(1);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    // The character behind the tag is read below, so input that ends right after the tag does not
    // count. That character keeps "<header>" from matching "<head": it is 'e', neither white space
    // nor '>'.
    if (bytes.size() <= tag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) same = ascii_lower(bytes[i]) == tag[i];
    const char next = bytes[tag.size()];
    if (same && (is_ascii_space(next) || next == '>')) return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::string_view bytes) {
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "wOF2") || starts_with_bytes(bytes, "wOFF")) {
    return "application/font-woff";
  }
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  // substr throws when its start lies past the end, so the length is tested first. Bytes 4 to 7
  // are not compared.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // The explicit length is needed because the literal starts with a NUL; without it the view would
  // be empty and match any input.
  if (starts_with_bytes(bytes, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

std::string_view type_of_extension(std::string_view ext) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "application/font-woff"}, {"woff", "application/font-woff"},
      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"txt", "text/plain"},         {"json", "application/json"},
      {"map", "application/json"},   {"wasm", "application/wasm"},
      {"xml", "application/xml"},
  };
  // ext has to be in lower case and without its dot, the form extension_of returns. An empty or
  // unlisted one falls through to the generic type.
  for (const auto& row : kTypes) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  // lower_bound gives the first path not less than key, which may be a different one: looking up
  // "/b" among "/a" and "/c" lands on "/c".
  if (it == entries.end() || it->path != key) return std::nullopt;
  return brotli_decompress(it->data);
}

std::vector<HashEntry> AssetTable::page_hash_entries(std::string_view page) const {
  std::vector<HashEntry> out(script_hashes.begin(), script_hashes.end());
  for (const auto& entry : page_hashes) {
    if (entry.page == page) {
      out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
      break;
    }
  }
  return out;
}

std::string asset_key(std::string_view path) {
  std::string key;
  size_t i = 0;
  // After a trailing separator i equals path.size(); the part is then empty and the loop ends.
  // "a//./b\c" splits into "a", "", ".", "b" and "c" and gives "/a/b/c".
  while (i <= path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string utf8_lossy(std::string_view s) { return wire::repair_utf8(std::string(s)); }

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the '%', so "%4" and "%zz" are copied as they are.
    // "%41" gives 4 * 16 + 1 = 65, 'A'. The output is not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Repair waits until all bytes are in place, because one character may be spread over several
  // escapes, as in "%C3%A9".
  return utf8_lossy(bytes);
}

std::string content_type_of(std::string_view key, std::string_view bytes) {
  const std::string ext = extension_of(key);
  // SVG is text that sniffing would take for XML or nothing at all: the extension decides.
  if (ext == "svg") return "image/svg+xml";
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  return std::string(type_of_extension(ext));
}

std::string policy_with_hashes(std::string_view policy, std::span<const HashEntry> hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  size_t i = 0;
  while (i <= policy.size()) {
    size_t end = policy.find(';', i);
    if (end == std::string_view::npos) end = policy.size();
    const auto tokens = split_whitespace(policy.substr(i, end - i));
    if (!tokens.empty()) {
      Directive d{std::string(tokens[0]), {}};
      for (size_t t = 1; t < tokens.size(); ++t) d.sources.emplace_back(tokens[t]);
      directives.push_back(std::move(d));
    }
    i = end + 1;
  }
  for (const auto& hash : hashes) {
    const std::string_view name = hash.kind == HashKind::kScript ? "script-src" : "style-src";
    // Names are compared exactly, case included, and the first directive of that name takes the
    // hash. With a script hash H, "script-src 'self';; img-src *" becomes "script-src 'self' H;
    // img-src *"; the parse above dropped the empty piece.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name), {}});
      // push_back may move the directives in memory, so the iterator is taken anew.
      it = std::prev(directives.end());
    }
    it->sources.emplace_back(hash.source);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& source : d.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::optional<std::string_view> policy,
                                const std::function<void(const std::string&)>& debug) {
  // One trailing slash is dropped, so "/" becomes empty and selects the index page, and "/docs/"
  // behaves like "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode_lossy(path);
  std::string_view relative = decoded;
  if (relative.empty()) {
    relative = "index.html";
  } else if (relative.front() == '/') {
    relative.remove_prefix(1);
  }
  // For "docs" the order is "docs", "docs.html", "docs/index.html", "index.html", so an exact
  // match wins over the fallbacks.
  const std::string candidates[] = {std::string(relative), std::string(relative) + ".html",
                                    std::string(relative) + "/index.html", "index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& candidate = candidates[i];
    if (i > 0 && debug) {
      debug("asset `" + candidates[i - 1] + "` not found; fallback to " + candidate);
    }
    std::string key = asset_key(candidate);
    auto bytes = table.get(key);
    // An entry that fails to decompress looks the same as a missing one here and leads on to the
    // next candidate.
    if (!bytes) continue;
    ServedAsset served;
    // Page handling follows the key that was found, not the path asked for or the sniffed type, so
    // a fallback to the index page gets the policy as well.
    const bool page = key.ends_with(".html");
    served.bytes = page ? utf8_lossy(*bytes) : std::move(*bytes);
    served.content_type = content_type_of(key, served.bytes);
    if (page && policy) {
      served.policy = policy_with_hashes(*policy, table.page_hash_entries(key));
    }
    // key is moved out last, because the type and the hash lookup above still read it.
    served.key = std::move(key);
    return served;
  }
  return fail("asset not found: " + decoded);
}

}  // namespace tessary::platform
