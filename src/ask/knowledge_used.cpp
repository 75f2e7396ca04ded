#include <algorithm>

#include "ask/ask.hpp"
#include "knowledge/knowledge.hpp"

namespace tessary::ask {

wire::Value knowledge_used_value(const std::vector<knowledge::Revision>& applied,
                                 const std::vector<wire::RevisionRef>& automatic) {
  auto used = wire::Value::array();
  for (const auto& r : applied) {
    auto entry = wire::Value::object();
    entry.add("name", wire::Value::string(r.document.name));
    entry.add("version", wire::Value::number(uint64_t{r.version}));
    // A definition matched automatically stays automatic whichever of its revisions applies.
    entry.add("automatic", wire::Value::boolean(std::any_of(automatic.begin(), automatic.end(),
                                                            [&](const auto& k) { return k.id == r.id; })));
    used.push_back(std::move(entry));
  }
  return used;
}

}  // namespace tessary::ask
