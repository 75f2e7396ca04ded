#include "sources/metadata_support.hpp"

#include <limits>

namespace tessary::sources {

Result<void> charge_metadata_budget(std::uint64_t& budget, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint64_t>::max() - budget ||
      budget + text.size() > kMetadataBudgetBytes) {
    return fail("Table metadata exceeded its bound.");
  }
  budget += text.size();
  return {};
}

Result<void> charge_metadata_budget(std::uint64_t& budget, const std::optional<std::string>& text) {
  if (!text) return {};
  return charge_metadata_budget(budget, std::string_view(*text));
}

}  // namespace tessary::sources
