// Small text helpers shared by the engine connectors' error sentences and settings readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::sources {

// The text between the first single quote and the next one; nullopt with fewer than two.
// Doubled quotes are not an escape.
std::optional<std::string> first_quoted_fragment(std::string_view text);

// Runs of white space (Unicode) become one blank, ends trimmed; more than 60 characters keep the
// first 60 and end with "…".
std::string compact_excerpt(std::string_view text);

// A name followed by optional settings written like a URL query ("SALES?warehouse=WH&role=R"),
// checked against the keys an engine accepts. Nothing is decoded or case-folded.
struct KeyValueSettings {
  std::string name;
  std::vector<std::pair<std::string, std::string>> settings;
  const std::string* find(std::string_view key) const;
};
Result<KeyValueSettings> parse_key_value_settings(std::string_view text,
                                                   const std::vector<std::string_view>& allowed_keys);

// Sentences for a query stopped before its engine answered. Only a commit takes the "verify the
// outcome" form. The time-limit sentences without a time-out read the process-wide query
// time-out at each call.
std::string format_read_stop_message(std::string_view outcome, wire::StatementMode mode);
// A cancellation whose end on the server was not seen: the statement may still be running.
std::string format_unconfirmed_cancel_message(wire::StatementMode mode);
std::string query_time_limit_text();
std::string query_time_limit_text(uint64_t timeout_secs);
std::string format_time_limit_stop_message(wire::StatementMode mode);
std::string format_time_limit_stop_message(wire::StatementMode mode, uint64_t timeout_secs);

// An HTTPS request whose TLS handshake failed (the server's certificate or its name could not be
// verified) before any byte of it was sent: "<service> TLS handshake failed before anything was
// sent. Check the host name, its certificate and TLS trust."
std::string tls_trust_failure_sentence(std::string_view service);

// Pads the fraction of a plain decimal number with zeros up to `scale` digits; anything that is
// not [-]digits[.digits], no scale or a negative one leaves the text unchanged. Never shortens.
std::string pad_decimal_scale(std::string text, std::optional<int8_t> scale);

// The shortest decimal that reads back as the same number (a float's as the same float), written
// out positionally, never with an exponent: 0.1 gives "0.1", 1e-7 "0.0000001", 1e20 a 1 and twenty
// zeros, 2.0 "2", -0.0 "-0". For finite values; NaN and the infinities give "NaN", "inf", "-inf".
std::string shortest_positional_text(double value);
std::string shortest_positional_text(float value);
// The same text appended to `out`.
void append_shortest_positional_text(std::string& out, double value);

// What the nearest double (float when `single`) of a decimal number text ([+-]digits[.digits]
// [(e|E)[+-]digits], white space around it allowed) loses: kOverflow when it is infinite,
// kUnderflow when the number is not zero yet reads as 0 (below the smallest subnormal), which an
// engine converting text by its nearest value stores as infinity or 0. kNone for any other text.
enum class FloatTextFault : std::uint8_t { kNone, kOverflow, kUnderflow };
FloatTextFault float_text_fault(std::string_view text, bool single);

// The bytes in lower-case hexadecimal, two digits each, no separators.
std::string lower_hex(std::string_view bytes);
// The value of one hexadecimal digit (either case); -1 for any other character.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of standard base64 text (RFC 4648 alphabet with "+" and "/"), which must be written
// canonically: "=" padding to a multiple of four, unused bits of the last digit zero.
std::optional<std::string> decode_canonical_base64(std::string_view text);

// The process-wide query time-out in seconds, read at each call through the reader that the
// application installs (its settings store); 60 while none is installed.
uint64_t query_timeout_secs();
using QueryTimeoutReader = uint64_t (*)();
void set_query_timeout_reader(QueryTimeoutReader reader);

}  // namespace tessary::sources
