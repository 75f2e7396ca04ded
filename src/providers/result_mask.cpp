#include "providers/result_mask.hpp"

#include <algorithm>
#include <mutex>

#include "providers/providers.hpp"

namespace tessary::providers {

namespace {

std::mutex g_sent_mutex;
std::vector<std::string> g_sent;

}  // namespace

void remember_sent_key(std::string_view key) {
  if (key.empty()) return;
  std::lock_guard lock(g_sent_mutex);
  if (std::find(g_sent.begin(), g_sent.end(), key) == g_sent.end()) g_sent.emplace_back(key);
}

std::vector<std::string> sent_keys() {
  std::lock_guard lock(g_sent_mutex);
  return g_sent;
}

std::vector<std::string> result_mask_keys(std::vector<std::string> keys) {
  std::vector<std::string> out;
  for (auto& key : keys) {
    if (key.size() < kMinMaskedResultKeyBytes) continue;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

bool mask_query_result(wire::QueryResult& result, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  bool found = false;
  for (wire::Column& column : result.columns) found = mask_secret_text(column.name, keys) || found;
  wire::unpack_rows(result);
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    wire::Row& row = result.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (!row[c] || !mask_secret_text(*row[c], keys)) continue;
      result.masked_cells.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
      found = true;
    }
  }
  return found;
}

}  // namespace tessary::providers
