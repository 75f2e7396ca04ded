// tessary::wire: strict JSON reading and compact JSON writing for every record that crosses a
// command, a store or a connector.
//
// What it owns: the JSON value tree and parser (wire/value.hpp: one value, no trailing text,
// no repeated keys, nesting at most 127 deep, numbers kept as written), the compact writer
// (wire/writer.hpp), the reader's error texts (wire/errors.hpp), the codec and record
// framework other modules use to declare their own records (wire/codec.hpp, wire/record.hpp,
// wire/tagged.hpp), and the shared wire records and enumerations (Source, ConnectionInput,
// QueryResult, the request records, ...).
// Not included here: wire/record.hpp (for .cpp files that declare records) and
// wire/nlohmann_bridge.hpp (conversions to and from nlohmann::ordered_json; heavy).
// Records that carry a secret in the clear (ConnectionInput, ClientIdentityInput, the model
// and assist requests) can be read but have no writer.
// What it never does: check content beyond JSON types and integer widths (lengths, ranges and
// identifiers are the owning services'), take locks, or touch files, sockets or databases.
// Reading never repairs a value and never returns a partial record.
#pragma once

#include "wire/codec.hpp"
#include "wire/command_records.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"
#include "wire/engine_responses.hpp"
#include "wire/errors.hpp"
#include "wire/evidence.hpp"
#include "wire/knowledge.hpp"
#include "wire/presentation.hpp"
#include "wire/query_result.hpp"
#include "wire/query_session.hpp"
#include "wire/requests.hpp"
#include "wire/schema_change.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"
#include "wire/writer.hpp"
