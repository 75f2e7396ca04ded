// Small helpers shared by the wire tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wire/codec.hpp"

namespace tessary::wire::testing {

// The outcome of reading `json` as T: "ok", or the reader's error text. Repeated keys reach the
// record reader, which must refuse them itself (values can be built without the parser).
template <class T>
std::string outcome(std::string_view json) {
  auto parsed = parse_json(json, ParseOptions{.refuse_duplicate_keys = false});
  if (!parsed) return "parse: " + parsed.error();
  auto r = read<T>(*parsed);
  return r ? "ok" : r.error();
}

template <class T>
T must_read(std::string_view json) {
  auto r = read_json<T>(json);
  EXPECT_TRUE(r.has_value()) << json << " -> " << (r ? "" : r.error());
  return r ? *r : T{};
}

struct Case {
  const char* json;
  const char* expected;  // "ok" or the exact error
};

}  // namespace tessary::wire::testing
