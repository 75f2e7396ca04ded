// Our RESP2 client: one connection to one Redis server, owned by the one operation that opened
// it and closed when that operation drops it (nothing is pooled).
//
// Commands always go out as RESP arrays of bulk strings, never as inline text, so no argument
// can become a second command. TLS always verifies the chain against the system trust store and
// the certificate name against the configured host, over TCP and over the SSH forward alike; no
// private CA is accepted. Every wait (connect, TLS handshake, send, receive) also watches the
// operation's Interrupt, so a caller that abandons the work unblocks it at once and the socket
// (or the ssh process) is closed when the connection is dropped.
// Never: logs, retries, or shows a server's own error text (redis_error_message words every
// failure); sends the password anywhere but AUTH.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::runtime {
class Interrupt;
}
namespace tessary::wire {
struct ConnectionInput;
}

namespace tessary::sources::redis {

// One RESP2 reply. Error replies nested in an array (inside EXEC's answer) are kept as kError
// with the line in `text`; a top-level error reply is a ClientError instead.
struct Reply {
  enum class Kind : std::uint8_t { kNil, kInteger, kBulk, kArray, kStatus, kError };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string text;  // bulk bytes, status text or error line
  std::vector<Reply> items;
};

enum class ClientErrorKind : std::uint8_t {
  kAuth,         // the login was refused
  kIo,           // connect, TLS or transport failure, or the server closed the connection
  kServer,       // an error reply; `code` holds its first word
  kProtocol,     // a reply that is not RESP2, or not of the shape the caller expected
  kInterrupted,  // the operation's Interrupt fired
};
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::kIo;
  std::string code;
};
using ReplyResult = std::expected<Reply, ClientError>;

// One of four sentences by kind (and the WRONGTYPE code); never the server's text.
std::string redis_error_message(const ClientError& error);

// RESP2 framing, pure, for the client and its fuzz target.
enum class ParseStep : std::uint8_t { kIncomplete, kDone, kBad };
// Reads one reply from `buf` at `pos`; on kDone `pos` is past it. Arrays nest at most 32 deep;
// bulk strings are at most 512 MiB, as on the server.
ParseStep parse_reply(std::string_view buf, std::size_t& pos, Reply& out);
std::string encode_command(const std::vector<std::string>& args);

// A duplex byte stream under the client: a socket, the pipes of an ssh process, or TLS over
// either.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes (at least one), or the failure; the end of the stream is kIo.
  virtual std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) = 0;
  virtual std::expected<void, ClientError> write_all(std::string_view bytes) = 0;
};

class RedisConnection {
 public:
  explicit RedisConnection(std::unique_ptr<ByteStream> stream);
  RedisConnection(RedisConnection&&) noexcept;
  RedisConnection& operator=(RedisConnection&&) noexcept;
  ~RedisConnection();

  // Sends one command and waits for its reply; an error reply is a kServer ClientError.
  ReplyResult command(const std::vector<std::string>& args);

 private:
  std::unique_ptr<ByteStream> stream_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Opens and proves (PING) a connection from the settings: the CA-certificate and database-index
// rules first (nothing is dialled when they fail), then TCP or the SSH forward, TLS when asked,
// AUTH and SELECT. Answers the connection or one user sentence. `interrupt` may be null.
Result<RedisConnection> connect_redis(const wire::ConnectionInput& input,
                                      std::shared_ptr<runtime::Interrupt> interrupt);

}  // namespace tessary::sources::redis
