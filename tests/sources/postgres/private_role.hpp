// A login role of its own for one test, so that counting the server's sessions of that role is
// not disturbed by other tests running against the same server at the same time.
#pragma once

#include <unistd.h>

#include <string>

#include "pg_fixture.hpp"

namespace tessary::testing {

class PrivateRole {
 public:
  explicit PrivateRole(const std::string& tag)
      : name_("tessary_" + tag + "_" + std::to_string(::getpid())), password_("pw-" + name_) {
    pg_exec("DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN PASSWORD '" +
                password_ + "'; GRANT CONNECT ON DATABASE " + service_env("PG_DATABASE") +
                " TO " + name_,
            pg_admin_input());
  }
  ~PrivateRole() {
    try {
      pg_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + name_ +
                  "'; DROP ROLE IF EXISTS " + name_,
              pg_admin_input());
    } catch (...) {
    }
  }
  PrivateRole(const PrivateRole&) = delete;
  PrivateRole& operator=(const PrivateRole&) = delete;

  wire::ConnectionInput input() const {
    auto in = pg_input();
    in.user = name_;
    in.password = password_;
    return in;
  }
  // Sessions of the role the server has now, as the administrator sees them.
  int sessions() const {
    auto admin = pg_connect(pg_admin_input());
    return std::stoi(pg_scalar(*admin, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                                           name_ + "'"));
  }
  // Waits up to a second for the count to reach `expected` (a closed session leaves the view
  // shortly after its socket closes).
  int sessions_settled(int expected) const {
    int n = sessions();
    for (int i = 0; i < 50 && n != expected; ++i) {
      ::usleep(20000);
      n = sessions();
    }
    return n;
  }

 private:
  std::string name_;
  std::string password_;
};

}  // namespace tessary::testing
