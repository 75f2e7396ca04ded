// SQL Server values as result cells and column labels, and the one sentence of every failure of
// the client: pure functions over what db-lib hands back, so that they can be checked without a
// server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/engine_failure.hpp"

namespace tessary::sqlserver {

// A failure of the TDS client in the three classes the sentences tell apart.
struct SqlserverError {
  enum class Kind : std::uint8_t { kServer, kTls, kOther };
  Kind kind = Kind::kOther;
  uint32_t number = 0;   // the server's error number (kServer)
  std::string message;   // the server's message text (kServer)
  long tls_verify_result = 0;  // kTls: the TLS library's verdict on the certificate (0: not known)
};

// The user's sentence for a client failure (it never fails), and for an operation the server
// rejected its number as the code ("sqlserver:207").
sources::EngineFailure sqlserver_failure(const SqlserverError& error);
// The sentence alone.
std::string sqlserver_error_message(const SqlserverError& error);

// The column label of a TDS data type, the type token of the column's metadata as the server
// sent it ("bigint", "numeric", "nvarchar", "bitn", ...); never the type db-lib converts it to.
std::string sqlserver_data_type(int wire_type);
// The wire type that a db-lib converted type stands for when the library does not report the
// server's own: a nullable bit or datetime column is sent as its nullable form (bitn, datetimen).
int sqlserver_wire_type_of_converted(int client_type, bool nullable);

// One value of a row as db-lib delivers it (dbdata/dbdatlen): its db-lib type and its bytes;
// `data` null for NULL.
struct SqlserverValue {
  int client_type = 0;
  const unsigned char* data = nullptr;
  std::size_t length = 0;
};

// The cell text of a value (nothing for NULL), or the sentence of a value that cannot be shown.
Result<std::optional<std::string>> sqlserver_cell_text(const SqlserverValue& value);

// How many bytes db-lib's exact numeric value uses for the magnitude of a precision (1 to 38).
inline std::size_t numeric_magnitude_bytes(unsigned precision) {
  static constexpr unsigned char kBytes[39] = {0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 8,
                                               9, 9, 10, 10, 10, 11, 11, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16, 16};
  return precision <= 38 ? kBytes[precision] : 16;
}

}  // namespace tessary::sqlserver
