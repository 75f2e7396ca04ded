// One MongoDB client for one operation (libmongoc): connect_mongodb builds it from a connection's
// settings, proves it with a ping and hands it back with what must outlive it (the SSH tunnel,
// the private CA file). Nothing is shared between operations.
//
// Every socket of the client is opened by a stream initiator of our own whose waits also watch
// the operation's Interrupt: firing it from another thread makes every wait of the client fail at
// once, so an abandoned operation returns and closes its sockets without waiting for the server.
// TLS always verifies the chain and the configured host name (also through SSH); a private CA
// is the only trust when it is given, the system roots otherwise.
// Never: logs through libmongoc (its log handler is silenced: messages may carry names and
// server text), retries a read or a write, shows the server's text except a rejected query's
// cleaned reason.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "sources/connection_failure.hpp"

typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _bson_error_t bson_error_t;

namespace tessary::wire {
struct ConnectionInput;
}

namespace tessary::sources::mongodb {

// What the error sentences read of a driver error.
struct MongoError {
  uint32_t domain = 0;
  uint32_t code = 0;
  std::string message;
};
MongoError mongo_error_of(const bson_error_t& e);

// The one sentence a user sees for a driver error (never the driver's own wording, except a
// rejected query's reason).
std::string mongo_error_message(const MongoError& e);

class MongoConnection {
 public:
  MongoConnection(MongoConnection&&) noexcept;
  MongoConnection& operator=(MongoConnection&&) noexcept;
  ~MongoConnection();
  mongoc_client_t* client() const;

  struct Parts;

 private:
  friend std::expected<MongoConnection, ConnectionFailure> connect_mongodb_or_failure(
      const wire::ConnectionInput&, std::shared_ptr<runtime::Interrupt>);
  explicit MongoConnection(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Opens and pings a client for `input` (kind mongodb). `interrupt` (may be null) ends every wait.
Result<MongoConnection> connect_mongodb(const wire::ConnectionInput& input,
                                        std::shared_ptr<runtime::Interrupt> interrupt);
// connect_mongodb with the failure's kind beside its sentence.
std::expected<MongoConnection, ConnectionFailure> connect_mongodb_or_failure(
    const wire::ConnectionInput& input, std::shared_ptr<runtime::Interrupt> interrupt);

}  // namespace tessary::sources::mongodb
