// A scripted stand-in for the Oracle access interface, for tests and the test tool only (the
// window binary never links it). The script is a JSON file:
//   {"log": "<file>", "answers": [{"when": "<text>", "columns": [[name, type, precision, scale]],
//     "rows": [[cell, ...]], "rowCount": n, "error": "ORA-…: …" | "DPI-…: …", "delayMs": n}],
//    "failWhileHeld": bool}
// The first answer whose "when" occurs in a statement (or a connect string), and that binds the
// answer's "bind" value when it names one, answers it; any other statement succeeds empty. A cell is a text, null, {"hex": "…"} (raw bytes) or
// {"repeat": "…", "count": n}; a BLOB column's text cell is hexadecimal. "delayMs" holds a
// query's first fetch (another statement's execution) until it passes, the call time-out
// expires (DPI-1067) or a break arrives (ORA-01013). Each call is appended to "log" as a JSON
// line {"call", "sql", "binds"} ("sql" of a connect is its connect string); LOB reads log the
// bytes they served, and a dropped connection logs "close". With "failWhileHeld" every
// connection fails (throws) whenever it is handled under a slot's lock, which breaks that lock.
#pragma once

#include <string>

#include "runtime/result.hpp"

namespace tessary::engines::oracle {

// Installs the double of the script at `path` as the process's Oracle client.
Result<void> install_scripted_oracle_double(const std::string& path);

}  // namespace tessary::engines::oracle
