// The provider keys in what a database answers: a model that knows the key it was sent can plan
// a query whose result spells it (a hexadecimal or escaped literal the database decodes, two
// strings it joins), although the statement itself holds no byte of it. Results of such reads
// are masked with the same mask as model answers before anything keeps or shows them.
//
// Owns: the keys the requests of this process carried (in memory only, never written), so that a
// key given for one request alone is known after the request ended.
// Locks: one mutex around that list, held for one copy or insertion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wire/query_result.hpp"

namespace tessary::providers {

// Shorter keys are not looked for in results: such a text matches ordinary data (a local server's
// "none", say), and a key that short guards nothing a reader could not guess.
inline constexpr std::size_t kMinMaskedResultKeyBytes = 8;

// Remembers a key a request is about to carry (an empty key is ignored).
void remember_sent_key(std::string_view key);
// Every key remembered so far, in the order first seen.
std::vector<std::string> sent_keys();

// The keys of `keys` that results are scanned for: each of at least kMinMaskedResultKeyBytes,
// once.
std::vector<std::string> result_mask_keys(std::vector<std::string> keys);

// Masks every column name and cell of `result` (its table of cells unpacked first) as
// mask_secret_text does, recording each masked cell in `masked_cells`; true when anything was
// masked.
bool mask_query_result(wire::QueryResult& result, const std::vector<std::string>& keys);

}  // namespace tessary::providers
