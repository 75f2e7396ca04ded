// The driver's floor for one MySQL or MariaDB read: a plain libmariadb program that opens a fresh
// connection (TLS verified against the given CA when a CA file is named), sends the statement,
// reads every cell of the whole result and closes the connection, the same work that every read
// of Tessary must do, without anything of its own around it.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <string>

namespace tessary::bench {

struct MariadbTarget {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;  // empty: no TLS
};

// The number of rows, or -1 after printing why.
inline long mariadb_fresh_read(const MariadbTarget& t, const std::string& sql) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!t.ca_file.empty()) {
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, t.ca_file.c_str());
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  if (!mysql_real_connect(m, t.host.c_str(), t.user.c_str(), t.password.c_str(), t.database.c_str(), t.port,
                          nullptr, 0)) {
    std::fprintf(stderr, "libmariadb peer: %s\n", mysql_error(m));
    mysql_close(m);
    return -1;
  }
  long rows = -1;
  if (mysql_real_query(m, sql.data(), sql.size()) == 0) {
    if (MYSQL_RES* res = mysql_use_result(m)) {
      rows = 0;
      size_t bytes = 0;
      const unsigned cols = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        for (unsigned c = 0; c < cols; ++c) bytes += row[c] ? lengths[c] : 4;
        ++rows;
      }
      if (mysql_errno(m) != 0 || (bytes == 0 && rows > 0)) rows = -1;
      mysql_free_result(res);
    }
  }
  if (rows < 0) std::fprintf(stderr, "libmariadb peer: %s\n", mysql_error(m));
  mysql_close(m);
  return rows;
}

}  // namespace tessary::bench
