// An empty database of its own for one test, owned by the test role and dropped at the end.
#pragma once

#include <string>

#include "sources/postgres/pg_fixture.hpp"
#include "runtime/uuid.hpp"

namespace tessary::testing {

class FreshDatabase {
 public:
  FreshDatabase() : name_("tessary_t_" + short_id()) {
    pg_exec("CREATE DATABASE " + name_ + " OWNER " + service_env("PG_USER"), pg_admin_input());
  }
  ~FreshDatabase() {
    try {
      pg_exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", pg_admin_input());
    } catch (...) {
    }
  }
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& name() const { return name_; }
  // The test role on this database.
  wire::ConnectionInput input() const {
    auto in = pg_input();
    in.database = name_;
    return in;
  }
  wire::ConnectionInput admin_input() const {
    auto in = pg_admin_input();
    in.database = name_;
    return in;
  }
  void exec(const std::string& sql) const { pg_exec(sql, input()); }
  void admin_exec(const std::string& sql) const { pg_exec(sql, admin_input()); }

 private:
  static std::string short_id() {
    std::string id = runtime::new_uuid_v4();
    std::string out;
    for (char c : id) {
      if (c != '-') out += c;
    }
    return out.substr(0, 16);
  }
  std::string name_;
};

}  // namespace tessary::testing
