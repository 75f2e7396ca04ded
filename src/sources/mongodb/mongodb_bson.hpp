// An owned libbson document and the reading of Extended JSON into one. Private to this engine.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// How many levels of documents and arrays below a document are shown, compared or handed to
// libbson's JSON writers. It is far below what a thread's stack can hold: libbson's writers and
// validator recurse, and restart their own depth count inside each code-with-scope scope.
inline constexpr int kMaxBsonDepth = 100;

// Whether `document` nests documents and arrays more than `limit` levels below itself. A
// code-with-scope value counts two levels (its Extended JSON object, then the scope), as the
// JSON writers see it. The walk keeps its own stack, so no depth reaches the thread's; bytes
// that cannot be walked end the walk and are left to the readers that check them.
inline bool bson_nests_deeper_than(const bson_t& document, int limit) {
  struct Level {
    bson_iter_t members;
    int depth;
  };
  std::vector<Level> stack(1);
  stack.back().depth = 0;
  if (!bson_iter_init(&stack.back().members, &document)) return false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (!bson_iter_next(&top.members)) {
      stack.pop_back();
      continue;
    }
    Level next{};
    switch (bson_iter_type(&top.members)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY:
        if (!bson_iter_recurse(&top.members, &next.members)) continue;
        next.depth = top.depth + 1;
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t code_len = 0, scope_len = 0;
        const uint8_t* scope = nullptr;
        bson_iter_codewscope(&top.members, &code_len, &scope_len, &scope);
        if (!scope || !bson_iter_init_from_data(&next.members, scope, scope_len)) continue;
        next.depth = top.depth + 2;
        break;
      }
      default: continue;
    }
    if (next.depth > limit) return true;
    stack.push_back(next);
  }
  return false;
}

// The document of an Extended JSON text; empty when libbson refuses it.
inline Bson bson_from_json(const std::string& json) {
  bson_error_t e;
  return Bson(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &e));
}

}  // namespace tessary::sources::mongodb
