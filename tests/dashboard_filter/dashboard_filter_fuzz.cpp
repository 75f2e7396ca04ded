// The date filter over arbitrary SQL, columns and dates: every input ends with narrowed SQL that
// passes the gate, or with a sentence. The same bytes are also read as a DateFilter record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dashboard_filter/dashboard_filter.hpp"
#include "lib/connectors.hpp"
#include "wire/source.hpp"

// The gate reads each kind's statement rules from the engines' descriptors.
[[maybe_unused]] const bool kEnginesRegistered = (tessary::lib::register_connectors(), true);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  (void)tessary::wire::read_json<tessary::dashboard_filter::DateFilter>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const auto kind = static_cast<tessary::wire::Source>(data[0] % tessary::wire::kSourceCount);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // column \n since \n until \n sql
  std::string parts[4];
  for (int i = 0; i < 3; ++i) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    parts[i] = std::string(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  parts[3] = std::string(rest);
  auto r = tessary::dashboard_filter::apply_dashboard_date_filter(
      parts[3], kind, tessary::dashboard_filter::DateFilter{parts[0], parts[1], parts[2]});
  if (r && r->empty()) __builtin_trap();
  if (!r && r.error().empty()) __builtin_trap();
  return 0;
}
