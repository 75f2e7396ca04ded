// An owned libbson document and the reading of Extended JSON into one. Private to this engine.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tessary::sources::mongodb {

// libbson's bson_t carries an alignment attribute that a template argument would drop, so the
// pointer is held by a class of its own.
class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* b) : b_(b) {}
  Bson(std::nullptr_t) {}
  Bson(Bson&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bson& operator=(Bson&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  static Bson empty() { return Bson(bson_new()); }
  bson_t* get() const { return b_; }
  bson_t& operator*() const { return *b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_ = nullptr;
};

// The document of an Extended JSON text; empty when libbson refuses it.
inline Bson bson_from_json(const std::string& json) {
  bson_error_t e;
  return Bson(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &e));
}

}  // namespace tessary::sources::mongodb
