// Feeds texts to the bundle reader: whatever reads must write back to a text that reads as the
// same bundle, and nothing may crash, hang or grow past the reader's budgets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/knowledge.hpp"

namespace kn = tessary::knowledge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto bundle = kn::read_knowledge_bundle(input);
  if (!bundle) return 0;
  auto text = kn::write_knowledge_bundle(*bundle);
  if (!text) std::abort();
  auto again = kn::read_knowledge_bundle(*text);
  if (!again || !(*again == *bundle)) std::abort();
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"(formatVersion: 1
objects:
- id: 0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d
  version: 2
  createdAt: 1767225600000
  updatedAt: 1767312000000
  contentHash: eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf
  document:
    kind: metric
    name: Revenue
    definition: |
      Sum of
      order totals.
    scope: >-
      Orders
    binding:
      kind: global
    status: draft
    source: "Fin\x61nce"
    owner: null
    references:
    - schema: public
      table: orders
      column: total
    values: []
    sql: SELECT sum(total) FROM orders
)");
  out.push_back(R"(formatVersion: 0x1
objects:
- {id: a, version: '3', createdAt: -1, updatedAt: +1_000, contentHash: !!str h, document: {kind: {enum: ~}, name: !!binary TmFtZQ==, definition: 'd', scope: s, binding: [connection, 'c', "k"], status: trusted, source: x, owner: ~, references: [{schema: s, table: t}], values: [{value: 'yes', meaning: "\u2028\t\0"}], sql: null}}
)");
  out.push_back("formatVersion: 1\nobjects:\n- id: x\n  version: 1\n  createdAt: 0\n  updatedAt: 0\n  contentHash: h\n  document:\n    binding:\n      extra: [1, {a: b}]\n      kind: global\n    kind: join\n    name: n\n    definition: d\n    scope: s\n    status: deprecated\n    source: s\n    references:\n    values:\n");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"formatVersion", "objects", "document", "binding", "kind", "connection",
                        "global", "references", "values", "column", "- ", ": ", "\n  ", "|+", ">-",
                        "!!str ", "!!binary ", "!!int ", "!!null ", "&a ", "*a", "<<", "---\n",
                        "%YAML 1.2\n", "'", "\"", "\\u", "[", "]", "{", "}", "~", "0x", "_", "#"})
    out.emplace_back(w);
}
