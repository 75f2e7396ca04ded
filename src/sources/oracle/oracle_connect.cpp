// Loading the Oracle client and opening connections. Every Oracle operation opens its own
// connection and drops it at its end; nothing is pooled.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "connection_transport/connection_transport.hpp"
#include "sources/oracle/oracle_statements.hpp"
#include "sources/text_helpers.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

namespace {

// Guards the pointer only. Callers get their own shared reference and use the client outside the
// lock.
std::mutex g_client_mu;
std::shared_ptr<OracleClient> g_client;

// The session formats under which text binds and cell texts are read and written.
constexpr std::string_view kSessionStatements[] = {
    "ALTER SESSION SET NLS_NUMERIC_CHARACTERS='.,'",
    "ALTER SESSION SET NLS_DATE_FORMAT='YYYY-MM-DD HH24:MI:SS'",
    "ALTER SESSION SET NLS_TIMESTAMP_FORMAT='YYYY-MM-DD HH24:MI:SS.FF9'",
    "ALTER SESSION SET NLS_TIMESTAMP_TZ_FORMAT='YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM'",
};

// Clamps before multiplying, since the result must fit 32 bits. The largest value kept is 4294967
// seconds; 4294968 would give 4294968000 and wrap to 704 ms.
uint32_t call_timeout_ms(uint64_t secs) {
  constexpr uint64_t kMax = 4294967295ULL / 1000;
  return static_cast<uint32_t>((secs > kMax ? kMax : secs) * 1000);
}

}  // namespace

// Created under the lock on first use, so threads racing here share one client. A client installed
// earlier keeps the library client from being made.
std::shared_ptr<OracleClient> oracle_client() {
  std::lock_guard lock(g_client_mu);
  if (!g_client) g_client = make_library_client();
  return g_client;
}

// Installing null makes the next oracle_client() build the library client again. Holders of the
// old client keep it alive.
void set_oracle_client(std::shared_ptr<OracleClient> client) {
  std::lock_guard lock(g_client_mu);
  g_client = std::move(client);
}

// The environment variable wins: when it names an unusable folder the call fails and does not fall
// back. The folder under HOME is optional and is passed over when it is not a directory. With
// neither, library_dir stays empty.
Result<void> init_oracle_client() {
  namespace fs = std::filesystem;
  std::optional<fs::path> chosen;
  if (const char* dir = std::getenv("TESSARY_ORACLE_CLIENT_DIR")) {
    chosen = fs::path(dir);
  } else if (const char* home = std::getenv("HOME")) {
    fs::path folder = fs::path(home) / ".tessary" / "instantclient";
    std::error_code ec;
    if (fs::is_directory(folder, ec)) chosen = folder;
  }
  std::optional<std::string> library_dir;
  if (chosen) {
    std::error_code ec;
    // Links are resolved first, so the permission check and the load use the same real folder. A
    // variable set to an empty string is refused.
    fs::path canonical = chosen->empty() ? fs::path() : fs::canonical(*chosen, ec);
    if (chosen->empty() || ec) return fail(std::string(kClientDirUnavailable));
    // Libraries loaded from a folder that others may write to would run their code as ours.
    struct stat st {};
    // Mode 0755 passes; 0775 is refused for its group write bit.
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail(std::string(kClientDirUnavailable));
    }
    library_dir = canonical.string();
  }
  if (auto r = oracle_client()->init(library_dir); !r) return fail(oracle_error_message(r.error()));
  return {};
}

// A certificate of nothing but white space counts as none.
bool has_inline_ca(const wire::ConnectionInput& input) {
  if (!input.ca_certificate) return false;
  for (char c : *input.ca_certificate) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

std::string oracle_connect_string(const wire::ConnectionInput& input) {
  std::string out = input.tls ? "tcps://" : "tcp://";
  if (input.host.find(':') != std::string::npos) {
    out += "[" + input.host + "]";
  } else {
    out += input.host;
  }
  out += ":" + std::to_string(input.port) + "/" + input.database;
  out += "?connect_timeout=5&transport_connect_timeout=5";
  return out;
}

// The call time-out can only be set on an open connection, so connecting itself is bounded by the
// options in the connect string.
sources::EngineResult<OracleConnectionHandle> open_oracle_connection(const wire::ConnectionInput& input,
                                                                     uint64_t timeout_secs) {
  if (auto ready = init_oracle_client(); !ready) return std::unexpected(std::move(ready.error()));
  auto connection = oracle_client()->connect(input.user, input.password, oracle_connect_string(input));
  if (!connection) return std::unexpected(oracle_error_message(connection.error(), timeout_secs));
  if (auto t = (*connection)->set_call_timeout(call_timeout_ms(timeout_secs)); !t) {
    return std::unexpected(oracle_error_message(t.error(), timeout_secs));
  }
  return std::move(*connection);
}

// Bad input and an inline certificate are refused before the client is loaded or the network
// touched. The session formats are set before the handle is given out, so callers can count on
// them.
Result<OracleConnectionHandle> connect_oracle(const wire::ConnectionInput& input) {
  if (auto valid = connection_transport::validate_connection_input(input); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (has_inline_ca(input)) return fail(std::string(kWalletOnly));
  auto connection = open_oracle_connection(input, sources::query_timeout_secs());
  if (!connection) return connection;
  for (std::string_view statement : kSessionStatements) {
    // A failed statement drops the connection with this return.
    if (auto r = execute_oracle_statement(**connection, statement); !r) return std::unexpected(std::move(r.error()));
  }
  return connection;
}

}  // namespace tessary::engines::oracle
