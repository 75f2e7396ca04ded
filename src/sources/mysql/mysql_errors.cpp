// The one mapping from client errors to the sentence the user reads. The server's own message
// reaches the user only through a short detail (a name or a snippet), never whole.
#include <cerrno>
#include <charconv>
#include <string>

#include "sources/failure_codes.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "sources/text_helpers.hpp"
#include "sources/tls_certificate.hpp"

namespace tessary::mysql {

namespace {

constexpr std::string_view kGeneric =
    "MySQL/MariaDB connection failed or interrupted. Check host, port and trusted TLS "
    "certificate.";
constexpr std::string_view kUnreachable =
    "MySQL/MariaDB could not be reached. Check the host and port, and that the server is "
    "running.";
constexpr std::string_view kInterrupted =
    "MySQL/MariaDB connection was interrupted before the server finished answering.";
constexpr std::string_view kNoTls =
    "MySQL/MariaDB: this server does not accept TLS. For a local development database, turn off "
    "\"Verify TLS certificate and hostname\".";

enum class Detail { kNone, kQuotedName, kSecondWord, kSnippet, kDuplicateEntry };

struct CodeSentence {
  std::string_view sentence;
  Detail detail;
  std::string_view prefix;
};

CodeSentence sentence_for(uint16_t code) {
  switch (code) {
    case 1044:
      return {"This account cannot access the selected database. Choose an allowed database or "
              "grant this account access.",
              Detail::kNone, {}};
    case 1045:
    case 1698:
      return {"Login denied. Check the username, password and host/port. Even with the correct "
              "password, this account must allow TCP connections from this host; socket-only "
              "accounts cannot sign in here.",
              Detail::kNone, {}};
    case 1046:
      return {"No default database is set for this connection. Name the table with its "
              "database, as `database`.`table`, or set a default database in the connection.",
              Detail::kNone, {}};
    case 1049:
      return {"Database not found. Check the database name and that you are connecting to the "
              "intended server.",
              Detail::kNone, {}};
    case 1054:
      return {"Column not found. Check the column name or refresh the schema.",
              Detail::kQuotedName, "Unknown column: "};
    case 1062:
      return {"A row repeats a unique key.", Detail::kDuplicateEntry, {}};
    case 1064:
      return {"SQL syntax error. Review the statement for this server's SQL dialect.",
              Detail::kSnippet, {}};
    case 1130:
      return {"This server does not allow connections from your host. Update the account's "
              "allowed hosts or choose another account.",
              Detail::kNone, {}};
    case 1142:
    case 1143:
    case 1227:
      return {"Permission denied for this operation. Check this account's database, table and "
              "column privileges.",
              Detail::kNone, {}};
    case 1146:
      return {"Table or view not found. Check the selected database and table name, or refresh "
              "the schema.",
              Detail::kQuotedName, "Unknown table: "};
    case 1205:
      return {"Query exceeded the lock wait timeout. Retry when the blocking transaction "
              "finishes.",
              Detail::kNone, {}};
    case 1213:
      return {"Transaction stopped because of a deadlock. Retry the transaction.", Detail::kNone,
              {}};
    case 1305:
      return {"Function not found. MySQL and MariaDB support different functions than other "
              "databases.",
              Detail::kSecondWord, "Unknown function: "};
    default:
      return {"The server rejected this operation. Check SQL syntax, account permissions and "
              "server limits.",
              Detail::kNone, {}};
  }
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<std::string> second_word(std::string_view text) {
  int index = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (++index == 2) return std::string(text.substr(start, i - start));
  }
  return std::nullopt;
}

std::optional<std::string> syntax_detail(std::string_view text) {
  constexpr std::string_view kNear = "near '";
  constexpr std::string_view kAtLine = "' at line ";
  size_t near = text.find(kNear);
  if (near == std::string_view::npos) return std::nullopt;
  size_t from = near + kNear.size();
  size_t at = text.find(kAtLine, from);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at + kAtLine.size());
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  return "Near \"" + sources::compact_excerpt(text.substr(from, at - from)) + "\" on line " +
         std::string(line) + ".";
}

// The key and the value it already holds, from "Duplicate entry 'V' for key 'K'" (the value
// may hold quotes itself; the key is the last quoted text).
std::optional<std::string> duplicate_detail(std::string_view text) {
  constexpr std::string_view kEntry = "Duplicate entry '";
  constexpr std::string_view kForKey = "' for key '";
  if (!text.starts_with(kEntry) || !text.ends_with('\'')) return std::nullopt;
  const size_t key_at = text.rfind(kForKey);
  if (key_at == std::string_view::npos || key_at < kEntry.size()) return std::nullopt;
  const std::string_view value = text.substr(kEntry.size(), key_at - kEntry.size());
  const size_t name_from = key_at + kForKey.size();
  if (name_from > text.size() - 1) return std::nullopt;
  const std::string_view key = text.substr(name_from, text.size() - 1 - name_from);
  return "Key " + sources::compact_excerpt(key) + " already holds " + sources::compact_excerpt(value) + ".";
}

// The operating-system error number (errno) that the client puts at the end of a failed connect's
// report, "… (111)".
std::optional<int> trailing_errno(std::string_view message) {
  size_t close = message.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t open = message.rfind('(', close);
  if (open == std::string_view::npos) return std::nullopt;
  int value = 0;
  auto digits = message.substr(open + 1, close - open - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

MysqlError classify_mysql_error(unsigned code, std::string_view message, bool server_offers_tls) {
  MysqlError e;
  e.code = static_cast<uint16_t>(code);
  e.message = std::string(message);
  const bool client = (code >= 2000 && code <= 2999) || (code >= 5000 && code <= 5999);
  if (!client) {
    e.kind = MysqlError::Kind::kServer;
    return e;
  }
  switch (code) {
    case 2026:  // TLS: the handshake or the certificate failed, or TLS was not offered
      if (!server_offers_tls) {
        e.kind = MysqlError::Kind::kDriver;
        e.tls_unsupported = true;
      } else {
        e.kind = MysqlError::Kind::kIo;
        e.io = MysqlError::IoKind::kTls;
      }
      return e;
    case 2006:  // the server went away: the connection ended before the client's packet got through
    case 2013:  // the connection was lost while the client read an answer
    case 2055:  // the same, with the system's error
      e.kind = MysqlError::Kind::kIo;
      e.io = MysqlError::IoKind::kInterrupted;
      return e;
    case 2005:  // the host name did not resolve
      e.kind = MysqlError::Kind::kIo;
      e.io = MysqlError::IoKind::kNotFound;
      return e;
    case 2002:
    case 2003:
    case 2004:
    case 5001: {
      e.kind = MysqlError::Kind::kIo;
      e.io = MysqlError::IoKind::kOther;
      switch (trailing_errno(message).value_or(0)) {
        // The client connects without blocking and reports a failed connect as EINPROGRESS.
        case EINPROGRESS:
        case ECONNREFUSED: e.io = MysqlError::IoKind::kRefused; break;
        case EHOSTUNREACH: e.io = MysqlError::IoKind::kHostUnreachable; break;
        case ENETUNREACH: e.io = MysqlError::IoKind::kNetworkUnreachable; break;
        case EADDRNOTAVAIL: e.io = MysqlError::IoKind::kAddressNotAvailable; break;
        case ETIMEDOUT: e.io = MysqlError::IoKind::kTimedOut; break;
        default: break;
      }
      return e;
    }
    default:
      e.kind = MysqlError::Kind::kDriver;
      return e;
  }
}

MysqlError mysql_packet_too_large(uint64_t bound) {
  MysqlError e;
  e.kind = MysqlError::Kind::kDriver;
  e.packet_too_large = true;
  e.packet_bound = bound;
  return e;
}

namespace {

// A byte count in the largest binary unit that divides it ("16 MiB", "1 GiB"), else in bytes.
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  if (bytes >= kKiB * kKiB * kKiB && bytes % (kKiB * kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB * kKiB)) + " GiB";
  }
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool mysql_error_keeps_connection(const MysqlError& error) {
  // 1927: the connection was killed (KILL CONNECTION from another session); the server sends it
  // as an error of the statement, and closes the connection after it.
  constexpr uint16_t kConnectionKilled = 1927;
  return error.kind == MysqlError::Kind::kServer && error.code != kConnectionKilled;
}

sources::ConnectionFailureKind mysql_connection_failure_kind(const MysqlError& error) {
  using Kind = sources::ConnectionFailureKind;
  switch (error.kind) {
    case MysqlError::Kind::kDriver: return error.tls_unsupported ? Kind::kTlsNotOffered : Kind::kOther;
    case MysqlError::Kind::kIo:
      switch (error.io) {
        case MysqlError::IoKind::kTls: return Kind::kTlsCertificate;
        case MysqlError::IoKind::kNotFound: return Kind::kNotFound;
        case MysqlError::IoKind::kRefused: return Kind::kRefused;
        case MysqlError::IoKind::kHostUnreachable:
        case MysqlError::IoKind::kNetworkUnreachable:
        case MysqlError::IoKind::kAddressNotAvailable: return Kind::kUnreachable;
        case MysqlError::IoKind::kTimedOut: return Kind::kTimedOut;
        case MysqlError::IoKind::kInterrupted:
        case MysqlError::IoKind::kOther: return Kind::kOther;
      }
      return Kind::kOther;
    case MysqlError::Kind::kServer:
      switch (error.code) {
        case 1045:  // access denied for the user (wrong password or unknown account)
        case 1698:  // access denied without a password
          return Kind::kLogin;
        case 1049: return Kind::kNoDatabase;  // unknown database
        case 1040:  // too many connections
        case 1203:  // the account's connection limit
          return Kind::kBusy;
        default: return Kind::kOther;
      }
    case MysqlError::Kind::kOther: return Kind::kOther;
  }
  return Kind::kOther;
}

sources::EngineFailure mysql_error_message(MysqlError error) {
  switch (error.kind) {
    case MysqlError::Kind::kDriver:
      if (error.packet_too_large) {
        return "MySQL/MariaDB: the server's answer holds a packet larger than the " + size_text(error.packet_bound) +
               " this read accepts, so the read was stopped.";
      }
      return std::string(error.tls_unsupported ? kNoTls : kGeneric);
    case MysqlError::Kind::kIo:
      switch (error.io) {
        case MysqlError::IoKind::kTls:
          return sources::certificate_sentence("MySQL/MariaDB: the server's TLS certificate",
                                               sources::certificate_problem(error.tls_verify_result));
        case MysqlError::IoKind::kNotFound:
        case MysqlError::IoKind::kRefused:
        case MysqlError::IoKind::kHostUnreachable:
        case MysqlError::IoKind::kNetworkUnreachable:
        case MysqlError::IoKind::kAddressNotAvailable:
        case MysqlError::IoKind::kTimedOut: return std::string(kUnreachable);
        case MysqlError::IoKind::kInterrupted: return std::string(kInterrupted);
        case MysqlError::IoKind::kOther: return std::string(kGeneric);
      }
      return std::string(kGeneric);
    case MysqlError::Kind::kServer: {
      const CodeSentence s = sentence_for(error.code);
      std::string out = "MySQL/MariaDB (" + std::to_string(error.code) + "): ";
      out += s.sentence;
      std::optional<std::string> detail;
      switch (s.detail) {
        case Detail::kNone: break;
        case Detail::kQuotedName:
          if (auto name = sources::first_quoted_fragment(error.message)) {
            detail = std::string(s.prefix) + sources::compact_excerpt(*name) + ".";
          }
          break;
        case Detail::kSecondWord:
          if (auto word = second_word(error.message)) {
            detail = std::string(s.prefix) + sources::compact_excerpt(*word) + ".";
          }
          break;
        case Detail::kSnippet: detail = syntax_detail(error.message); break;
        case Detail::kDuplicateEntry: detail = duplicate_detail(error.message); break;
      }
      if (detail) out += " " + *detail;
      return {std::move(out), sources::numbered_code("mysql:", error.code, 1, 5)};
    }
    case MysqlError::Kind::kOther: return std::string(kGeneric);
  }
  return std::string(kGeneric);
}

}  // namespace tessary::mysql
