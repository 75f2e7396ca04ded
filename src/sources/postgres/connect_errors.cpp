// The sentence for a failed PostgreSQL connection, and how libpq's report of the failure is read
// into the server code, the text and the chain of causes that the sentence rules look at.
#include <string>
#include <string_view>

#include "sources/postgres/postgres_client.hpp"

namespace tessary::postgres {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// "FATAL:  28P01: password authentication failed…": the code of the server's own answer.
std::optional<std::string> find_sqlstate(std::string_view m) {
  for (std::string_view level : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    size_t at = 0;
    while ((at = m.find(level, at)) != std::string_view::npos) {
      at += level.size();
      if (at + 7 > m.size()) break;
      std::string_view code = m.substr(at, 5);
      bool ok = m.substr(at + 5, 2) == ": ";
      for (char c : code) ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
      if (ok) return std::string(code);
    }
  }
  return std::nullopt;
}

ConnectCause classify_cause(std::string_view text) {
  ConnectCause c;
  c.text = std::string(text);
  struct IoText {
    std::string_view text;
    IoKind kind;
  };
  static constexpr IoText kIo[] = {
      {"Connection refused", IoKind::kConnectionRefused},
      {"could not translate host name", IoKind::kNotFound},
      {"could not resolve any addresses", IoKind::kNotFound},
      {"No route to host", IoKind::kHostUnreachable},
      {"Network is unreachable", IoKind::kNetworkUnreachable},
      {"Cannot assign requested address", IoKind::kAddrNotAvailable},
      {"Connection timed out", IoKind::kTimedOut},
      {"connection attempt timed out", IoKind::kTimedOut},
  };
  // A handshake the server cut off (libpq's report of the socket's end, or OpenSSL's of an end of
  // the stream inside a record) is no certificate that failed.
  const bool cut = contains(text, "SSL SYSCALL") || contains(text, "unexpected eof while reading") ||
                   contains(text, "server closed the connection unexpectedly");
  if (cut) {
    c.kind = ConnectCause::Kind::kInterrupted;
    return c;
  }
  bool tls = contains(text, "SSL error") || contains(text, "certificate verify failed") ||
             contains(text, "server certificate for") || contains(text, "certificate is not yet valid") ||
             contains(text, "certificate has expired");
  if (tls) {
    c.kind = ConnectCause::Kind::kTls;
    return c;
  }
  for (const auto& io : kIo) {
    if (contains(text, io.text)) {
      c.kind = ConnectCause::Kind::kIo;
      c.io = io.kind;
      return c;
    }
  }
  return c;
}

}  // namespace

PgConnectError connect_error_from_libpq(std::string_view message, bool attempt_timed_out) {
  PgConnectError e;
  std::string m(message);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  // With several addresses libpq reports every attempt; the last attempt is the failure.
  size_t last = m.rfind("connection to server");
  std::string_view attempt = last == std::string::npos ? std::string_view(m)
                                                       : std::string_view(m).substr(last);
  e.sqlstate = find_sqlstate(attempt);
  size_t failed = attempt.find("failed: ");
  std::string_view head = failed == std::string_view::npos ? attempt : attempt.substr(0, failed + 6);
  std::string_view rest = failed == std::string_view::npos ? std::string_view()
                                                           : attempt.substr(failed + 8);
  e.text = std::string(head);
  if (!rest.empty()) e.causes.push_back(classify_cause(rest));
  else if (failed == std::string_view::npos) {
    ConnectCause c = classify_cause(attempt);
    if (c.kind != ConnectCause::Kind::kOther) {
      e.causes.push_back(std::move(c));
    }
  }
  if (attempt_timed_out && (e.causes.empty() || e.causes.back().io != IoKind::kTimedOut)) {
    e.causes.push_back({ConnectCause::Kind::kIo, IoKind::kTimedOut, false, "timed out"});
  }
  return e;
}

sources::ConnectionFailure postgres_connect_failure(const PgConnectError& error,
                                                   const wire::ConnectionInput& input) {
  using Kind = sources::ConnectionFailureKind;
  auto failure = [](Kind kind, std::string sentence) {
    return sources::ConnectionFailure{kind, std::move(sentence)};
  };
  const std::string kCertificate =
      "The server's TLS certificate could not be verified. Check the hostname, or add its private "
      "CA certificate.";
  std::string endpoint = input.host + ":" + std::to_string(input.port);
  std::string unreachable = "PostgreSQL could not be reached at " + endpoint +
                            ". Check the host and port, and that the server is running.";
  if (error.sqlstate) {
    const std::string& code = *error.sqlstate;
    if (code == "28000" || code == "28P01") {
      return failure(Kind::kLogin, "Login denied. Check the user and password.");
    }
    if (code == "3D000") {
      return failure(Kind::kNoDatabase, "Database \"" + input.database + "\" does not exist on this server.");
    }
    if (code == "53300") return failure(Kind::kBusy, "The server has no free connections. Try again shortly.");
  }
  std::string full = error.full_text();
  // libpq's wording of a server that refused the TLS request.
  if (contains(full, "does not support TLS") || contains(full, "does not support SSL")) {
    if (input.host == "localhost" || input.host == "127.0.0.1" || input.host == "::1") {
      return failure(Kind::kTlsNotOffered,
                     "This server does not accept TLS. For a local development database, turn off "
                     "\"Verify TLS certificate and hostname\".");
    }
    return failure(Kind::kTlsNotOffered,
                   "This server does not accept TLS. Enable TLS on the server; unencrypted connections "
                   "are allowed only to this computer.");
  }
  for (const auto& cause : error.causes) {
    if (cause.kind == ConnectCause::Kind::kIo) {
      if (cause.wraps_tls) return failure(Kind::kTlsCertificate, kCertificate);
      switch (cause.io) {
        case IoKind::kConnectionRefused:
          return failure(Kind::kRefused,
                         "PostgreSQL could not be reached at " + endpoint +
                             ". Connection refused. Check whether PostgreSQL or the local tunnel is listening.");
        case IoKind::kNotFound: return failure(Kind::kNotFound, unreachable);
        case IoKind::kHostUnreachable:
        case IoKind::kNetworkUnreachable:
        case IoKind::kAddrNotAvailable: return failure(Kind::kUnreachable, unreachable);
        case IoKind::kTimedOut: return failure(Kind::kTimedOut, unreachable);
        case IoKind::kOther:
          break;
      }
    }
    if (cause.kind == ConnectCause::Kind::kTls) return failure(Kind::kTlsCertificate, kCertificate);
    if (cause.kind == ConnectCause::Kind::kInterrupted) {
      return failure(Kind::kOther, "Database connection interrupted or query could not complete.");
    }
  }
  if (contains(full, "timed out")) return failure(Kind::kTimedOut, unreachable);
  return failure(Kind::kOther,
                 "Connection failed. Check host, credentials, database, and the server's trusted TLS "
                 "certificate.");
}

std::string postgres_connect_error_message(const PgConnectError& error,
                                           const wire::ConnectionInput& input) {
  return postgres_connect_failure(error, input).sentence;
}

}  // namespace tessary::postgres
