// The driver's floor for one read: a plain libpq program that opens a fresh verified session for
// the statement, reads every cell of the whole result and closes the session, the same work that
// every read of Tessary must do, without anything of its own around it.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tessary::bench {

// Opens `conninfo`, sends one statement through `send`, touches every cell of its answer and
// closes the session; the number of rows, or -1 after printing why.
template <class Send>
long libpq_fresh_answer(const std::string& conninfo, Send send) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq peer: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return -1;
  }
  PGresult* r = send(conn);
  long rows = -1;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    rows = PQntuples(r);
    size_t bytes = 0;
    int cols = PQnfields(r);
    for (int i = 0; i < rows; ++i) {
      for (int c = 0; c < cols; ++c) bytes += PQgetisnull(r, i, c) ? 4 : PQgetlength(r, i, c);
    }
    if (bytes == 0 && rows > 0) rows = -1;
  } else {
    std::fprintf(stderr, "libpq peer: %s", PQresultErrorMessage(r));
  }
  PQclear(r);
  PQfinish(conn);
  return rows;
}

// `sql` with PQexec (the simple protocol).
inline long libpq_fresh_read(const std::string& conninfo, const std::string& sql) {
  return libpq_fresh_answer(conninfo, [&](PGconn* conn) { return PQexec(conn, sql.c_str()); });
}

// One statement with text parameters (PQexecParams, the extended protocol), as a page statement
// is sent.
inline long libpq_fresh_read_params(const std::string& conninfo, const std::string& sql,
                                    const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  return libpq_fresh_answer(conninfo, [&](PGconn* conn) {
    return PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                        nullptr, 0);
  });
}

}  // namespace tessary::bench
