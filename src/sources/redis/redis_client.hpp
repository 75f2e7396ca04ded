// Our RESP2 client: one connection to one Redis server, owned by the one operation that opened
// it and closed when that operation drops it (nothing is pooled).
//
// Commands always go out as RESP arrays of bulk strings, never as inline text, so no argument
// can become a second command. TLS always verifies the chain against the system trust store and
// the certificate name against the configured host, over TCP and over the SSH forward alike; no
// private CA is accepted. Every wait (connect, TLS handshake, send, receive) also watches the
// operation's Interrupt, so a caller that abandons the work unblocks it at once and the socket
// (or the ssh process) is closed when the connection is dropped. Every wait also has a deadline:
// 15 s for the connect, TLS and login, then the caller's (the query time limit).
// Replies are parsed as their bytes arrive, each byte once, within a budget: 32 MiB for what a
// reply costs (its bytes and its elements), 64 KiB for one line; a reply beyond it ends the
// command with kTooLarge at once, before its rest is read.
// Never: logs, retries, or shows a server's own error text (redis_error_message words every
// failure); sends the password anywhere but AUTH.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/connection_failure.hpp"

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
  kTooLarge,     // the reply passed its budget
};
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::kIo;
  std::string code;
  // Why a connect failed, where the socket calls tell (a name that did not resolve, a refusal).
  ConnectionFailureKind connect = ConnectionFailureKind::kOther;
};
using ReplyResult = std::expected<Reply, ClientError>;

// One of four sentences by kind (and the WRONGTYPE code); never the server's text.
std::string redis_error_message(const ClientError& error);

// What one reply may cost: its frame bytes plus one Reply per element, and one line's length.
inline constexpr std::size_t kReplyBudgetBytes = 32u << 20;
inline constexpr std::size_t kLineBudgetBytes = 64u << 10;

// RESP2 framing, pure, for the client and its fuzz target.
enum class ParseStep : std::uint8_t { kIncomplete, kDone, kBad, kTooLarge };

// Takes each element of a top-level array reply as it completes, in reply order, so that a reader
// can turn it into its row while the rest of the reply is still arriving. The element may be
// moved from.
using ElementSink = std::function<void(Reply&)>;
// Takes each bulk element of a top-level array reply as a view of its bytes, valid only during
// the call, so that a reader can copy it once into its own storage; no Reply is made for it.
using TextSink = std::function<void(std::string_view)>;

// One reply read incrementally: each call consumes the bytes given (up to the end of the reply)
// and keeps what it has built, so no byte is looked at twice however the reply is split. Arrays
// nest at most 32 deep; bulk strings are at most 512 MiB, as on the server, and within the
// budget.
class ReplyParser {
 public:
  explicit ReplyParser(std::size_t budget = kReplyBudgetBytes);
  // kIncomplete: all of `data` was used and more is needed. kDone: the reply ends after `used`
  // bytes of `data`. kBad and kTooLarge are final.
  ParseStep feed(std::string_view data, std::size_t& used);
  Reply take() { return std::move(done_); }
  // From now on the elements of a top-level array go to `sink` instead of into the reply, which
  // then ends as an array without items; budget, limits and errors stay as without it.
  void stream_elements(ElementSink* sink) { sink_ = sink; }
  // With a sink of elements, its bulk elements go to `texts` instead (see TextSink).
  void stream_texts(TextSink* texts) { texts_ = texts; }

 private:
  ParseStep on_line(std::string_view line);
  ParseStep complete(Reply r);
  // A top-level element handed to `texts_` has ended.
  ParseStep element_taken();
  bool charge(std::size_t bytes);

  struct Frame {
    Reply node;
    int64_t remaining = 0;
  };
  enum class Mode : std::uint8_t { kLine, kBulk, kBulkEnd };
  std::vector<Frame> stack_;
  std::string line_;  // the start of a line that arrived in pieces
  Mode mode_ = Mode::kLine;
  Reply bulk_;
  std::size_t bulk_left_ = 0;
  int crlf_seen_ = 0;
  Reply done_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  ElementSink* sink_ = nullptr;
  TextSink* texts_ = nullptr;
};

// Reads one reply from `buf` at `pos`; on kDone `pos` is past it.
ParseStep parse_reply(std::string_view buf, std::size_t& pos, Reply& out);
std::string encode_command(const std::vector<std::string>& args);
// Appends one command, encoded as encode_command encodes it, to `out` (commands sent together).
void append_command(std::string& out, std::initializer_list<std::string_view> args);

// A duplex byte stream under the client: a socket, the pipes of an ssh process, or TLS over
// either.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes (at least one), or the failure; the end of the stream is kIo.
  virtual std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) = 0;
  virtual std::expected<void, ClientError> write_all(std::string_view bytes) = 0;
  // Every later wait ends with kIo at `deadline` (SteadyTime::max(): none).
  virtual void set_deadline(runtime::SteadyTime deadline) { (void)deadline; }
};

class RedisConnection {
 public:
  explicit RedisConnection(std::unique_ptr<ByteStream> stream);
  RedisConnection(RedisConnection&&) noexcept;
  RedisConnection& operator=(RedisConnection&&) noexcept;
  ~RedisConnection();

  // Sends one command and waits for its reply; an error reply is a kServer ClientError. With a
  // sink, the elements of an array reply are handed to it as they are read (see
  // ReplyParser::stream_elements); when the command fails, what the sink took is no answer.
  // With `texts` too, its bulk elements go there (see TextSink).
  ReplyResult command(const std::vector<std::string>& args, ElementSink* sink = nullptr,
                      TextSink* texts = nullptr);
  // The same for arguments given as views.
  ReplyResult command(std::span<const std::string_view> args, ElementSink* sink = nullptr,
                      TextSink* texts = nullptr);
  // Sends the commands together and reads their replies in order, one result per command, each
  // as command() would answer it. After a failure of the stream or of a reply's form the
  // connection is out of step: that failure stands for every later command too.
  std::vector<ReplyResult> pipeline(const std::vector<std::vector<std::string>>& commands);
  // The same for `count` commands already encoded one after another in `encoded`.
  std::vector<ReplyResult> pipeline_encoded(std::string_view encoded, std::size_t count);
  void set_deadline(runtime::SteadyTime deadline) { stream_->set_deadline(deadline); }

 private:
  ReplyResult read_reply(ElementSink* sink = nullptr, TextSink* texts = nullptr);

  std::unique_ptr<ByteStream> stream_;
  std::string pending_;  // bytes that came after the last reply
};

// The deadline of a connect with its TLS handshake, login and PING, as PostgreSQL's.
inline constexpr std::chrono::seconds kConnectDeadline{15};

// Opens and proves (PING) a connection from the settings: the CA-certificate and database-index
// rules first (nothing is dialled when they fail), then TCP or the SSH forward, TLS when asked,
// AUTH and SELECT, all within kConnectDeadline (and `deadline`). Answers the connection, whose
// later waits end at `deadline`, or one user sentence. `interrupt` may be null.
Result<RedisConnection> connect_redis(const wire::ConnectionInput& input,
                                      std::shared_ptr<runtime::Interrupt> interrupt,
                                      runtime::SteadyTime deadline = runtime::SteadyTime::max());
// connect_redis with the failure's kind beside its sentence.
std::expected<RedisConnection, ConnectionFailure> connect_redis_or_failure(
    const wire::ConnectionInput& input, std::shared_ptr<runtime::Interrupt> interrupt,
    runtime::SteadyTime deadline = runtime::SteadyTime::max());

}  // namespace tessary::sources::redis
