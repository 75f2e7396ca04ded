#include "workspace/workspace.hpp"

namespace tessary::workspace {

namespace {

std::string G() { return std::string(kStorageUnavailable); }

// Replaces every malformed UTF-8 sequence by U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3
               : (b >= 0xf0 && b <= 0xf4)                 ? 4
                                                          : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xbf;
      if (k == 1) {
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
      }
      ok = c >= lo && c <= hi;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Skip the lead byte and the valid continuation bytes that followed it.
      size_t k = 1;
      while (len > 1 && k < len && i + k < s.size() &&
             (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80)
        ++k;
      i += (len > 1 && k < len) ? k : 1;
    }
  }
  return out;
}

}  // namespace

Result<std::string> snapshot_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(std::string(kSnapshotPathUnavailable));
  return lossy_utf8(canonical.native());
}

Result<bool> is_file_snapshot_path(WorkspaceStore& store, const std::filesystem::path& path) {
  auto text = snapshot_path_text(path);
  if (!text) return std::unexpected(text.error());
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<bool> {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM file_snapshots WHERE path=?1)");
    if (!st || !st->bind(1, *text)) return fail(G());
    auto row = st->step();
    if (!row || !*row) return fail(G());
    return st->column_int64(0) != 0;
  });
}

}  // namespace tessary::workspace
