// Reading a knowledge bundle from the YAML event stream: records top down, each accepting only
// its own keys, every scalar typed by the field it fills. The first problem ends the reading.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/knowledge.hpp"
#include "knowledge/text.hpp"
#include "knowledge/yaml_events.hpp"

namespace tessary::knowledge {

namespace {

using Type = YamlEvent::Type;

template <class T = void>
Result<T> bad(std::string why, const YamlEvent& at) {
  return fail(std::move(why) + " at line " + std::to_string(at.line + 1));
}

// One event of lookahead over the event reader. peek() parks the next event in held_ and take()
// hands out the parked one first, so events keep their order. A take() straight after a successful
// peek() only empties held_ and cannot fail, which is why callers drop its result.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : events_(text) {}

  Result<YamlEvent> take() {
    if (held_) {
      YamlEvent e = std::move(*held_);
      held_.reset();
      return e;
    }
    return events_.next();
  }
  // The pointer leads into held_, so it must not be used after the next take(), which moves the
  // event out. Repeated peeks return the same event.
  Result<const YamlEvent*> peek() {
    if (!held_) {
      auto e = events_.next();
      if (!e) return fail(std::move(e.error()));
      held_ = std::move(*e);
    }
    return &*held_;
  }

 private:
  YamlEventReader events_;
  std::optional<YamlEvent> held_;
};

// Unpacks a Result into `name` or returns its error from the enclosing function or lambda, which
// must itself return a Result. It expands to several statements, so it cannot be the body of an if
// without braces. With peek() the name stands for a pointer, hence `p->type` at those places.
#define TRY_EVENT(name, expr)                   \
  auto name##_r = (expr);                       \
  if (!name##_r) return fail(std::move(name##_r.error())); \
  auto& name = *name##_r

// ---- Scalars ---------------------------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for '=', which decode_base64() handles before it asks.
  return -1;
}

// Base64 as a !!binary scalar carries it: white space between the characters is ignored.
std::optional<std::string> decode_base64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    clean.push_back(c);
  }
  // Padding is required: "QUI=" is a full group, while "QUI" is refused. Input with nothing but
  // white space decodes to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, never in the first two places of a group.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // Once a group has a '=', only '=' may follow, so "QU=I" is refused.
        if (pad) return std::nullopt;
        v[k] = base64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, and each '=' drops one byte from the end. "QUI=" gives 16,
    // 20, 8, 0, so n is 0x414200; with pad at 1 the bytes 0x41 and 0x42 come out, "AB".
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Steps by the length decode_utf8() returns and stops at 0. That test also keeps the loop from
// standing still; an empty string passes.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text of a scalar that stands for text: any style, untagged or tagged !!str, or !!binary
// holding UTF-8. Every other tag is refused.
Result<std::string> scalar_text(const YamlEvent& e) {
  // Collections and nulls are the callers' to refuse: all of them test for both before calling,
  // because this function looks only at the tag and value.
  if (e.tag.empty() || e.tag == kTagStr) return e.value;
  if (e.tag == kTagBinary) {
    auto bytes = decode_base64(e.value);
    if (!bytes || !is_utf8(*bytes)) return bad<std::string>("!!binary is not UTF-8 text", e);
    return std::move(*bytes);
  }
  return bad<std::string>("tag " + e.tag + " where text belongs", e);
}

// A text field: a scalar; null is none where the field is optional, refused where required.
Result<std::optional<std::string>> read_text_or_null(Cursor& c) {
  TRY_EVENT(e, c.take());
  if (!e.is_scalar()) return bad<std::optional<std::string>>("a collection where text belongs", e);
  if (e.is_null()) return std::optional<std::string>();
  auto t = scalar_text(e);
  if (!t) return fail(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// The characters are taken as written: a plain 12 or true in such a field becomes the text "12" or
// "true". Held-back binding fields are stricter, see held_text().
Result<std::string> read_text(Cursor& c) {
  TRY_EVENT(e, c.take());
  if (!e.is_scalar()) return bad<std::string>("a collection where text belongs", e);
  if (e.is_null()) return bad<std::string>("null where text is required", e);
  return scalar_text(e);
}

bool is_digit_of(char ch, int base) {
  if (base == 2) return ch == '0' || ch == '1';
  if (base == 8) return ch >= '0' && ch <= '7';
  if (base == 10) return ch >= '0' && ch <= '9';
  // Reached for base 16, and for any base not listed above.
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Meaningful only for a character that is_digit_of() has accepted; anything else would give an
// arbitrary number.
int digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return ch - 'A' + 10;
}

// An integer scalar: plain or quoted, untagged or !!int; white space around it ignored; a sign,
// then decimal (no leading zero unless alone), 0x, 0o or 0b digits; single underscores between
// digits. The magnitude and whether it was negative.
Result<std::pair<bool, std::uint64_t>> scalar_integer(const YamlEvent& e) {
  using Out = std::pair<bool, std::uint64_t>;
  if (!e.is_scalar()) return bad<Out>("a collection where an integer belongs", e);
  if (!(e.tag.empty() || e.tag == kTagInt)) return bad<Out>("tag " + e.tag + " on an integer", e);
  if (e.is_null()) return bad<Out>("null where an integer is required", e);
  std::string_view t = e.value;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    // Just one sign is removed. In "+-5" the '-' reaches the digit loop and is refused there.
    t.remove_prefix(1);
  }
  int base = 10;
  // Two characters are enough to enter, so a bare "0x" loses its prefix here, is left empty and is
  // refused by the next test, as are a lone sign and a blank scalar.
  if (t.size() >= 2 && t[0] == '0') {
    char p = t[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) t.remove_prefix(2);
  }
  if (t.empty()) return bad<Out>("not an integer", e);
  // Applies to decimal only: 007 is refused so that it cannot be mistaken for octal, while 0 alone
  // and 0x0F (15) are accepted.
  if (base == 10 && t.size() > 1 && t[0] == '0') return bad<Out>("leading zero", e);
  std::uint64_t v = 0;
  bool after_digit = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char ch = t[i];
    // 1_000 reads as 1000. In 1__0 the first underscore is not followed by a digit, and in 0x_1 it
    // does not follow one, so both are refused.
    if (ch == '_') {
      // Only between two digits, one at a time.
      if (!after_digit || i + 1 >= t.size() || !is_digit_of(t[i + 1], base))
        return bad<Out>("misplaced underscore", e);
      after_digit = false;
      continue;
    }
    if (!is_digit_of(ch, base)) return bad<Out>("not an integer", e);
    const std::uint64_t d = static_cast<std::uint64_t>(digit_value(ch));
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In decimal,
    // 1844674407370955161 followed by 5 gives exactly the largest 64-bit value and passes;
    // followed by 6 the bound drops to 1844674407370955160 and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<std::uint64_t>(base))
      return bad<Out>("integer out of range", e);
    v = v * static_cast<std::uint64_t>(base) + d;
    after_digit = true;
  }
  return Out{negative, v};
}

Result<std::uint32_t> read_u32(Cursor& c) {
  TRY_EVENT(e, c.take());
  auto n = scalar_integer(e);
  if (!n) return fail(std::move(n.error()));
  // The sign alone decides, so -0 is refused as well.
  if (n->first) return bad<std::uint32_t>("negative where an unsigned integer belongs", e);
  // The parser works in 64 bits, so the narrowing must be checked: 4294967295 fits, 4294967296
  // does not.
  if (n->second > std::numeric_limits<std::uint32_t>::max())
    return bad<std::uint32_t>("integer out of range", e);
  return static_cast<std::uint32_t>(n->second);
}

Result<std::int64_t> read_i64(Cursor& c) {
  TRY_EVENT(e, c.take());
  auto n = scalar_integer(e);
  if (!n) return fail(std::move(n.error()));
  // The negative side reaches one further than the positive: 9223372036854775808 is refused, yet
  // with a minus sign it is the smallest int64_t. That magnitude does not fit the signed type
  // before negation, so it is returned as a constant below.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!n->first) {
    if (n->second > kMax) return bad<std::int64_t>("integer out of range", e);
    return static_cast<std::int64_t>(n->second);
  }
  if (n->second > kMax + 1) return bad<std::int64_t>("integer out of range", e);
  return n->second == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(n->second);
}

// An enumeration: one exact spelling as a scalar, or {spelling: null}.
template <class E>
Result<E> read_enum(Cursor& c) {
  TRY_EVENT(e, c.take());
  // Checks a spelling for both forms, the bare scalar and the mapping's key. For an empty mapping
  // the event passed in is the mapping's end, which is no scalar and is refused here.
  auto from = [&](const YamlEvent& s) -> Result<E> {
    if (!s.is_scalar() || s.is_null() || !(s.tag.empty() || s.tag == kTagStr))
      return bad<E>("not a spelling", s);
    auto v = wire::enum_from_name<E>(s.value);
    if (!v) return bad<E>("unknown spelling " + s.value, s);
    return *v;
  };
  if (e.is_scalar()) return from(e);
  if (e.type != Type::kMappingStart) return bad<E>("a sequence where a spelling belongs", e);
  TRY_EVENT(key, c.take());
  auto v = from(key);
  if (!v) return v;
  TRY_EVENT(value, c.take());
  if (!value.is_null()) return bad<E>("an enumeration entry holds a value", value);
  TRY_EVENT(end, c.take());
  // Anything but the end at this point is a second key, so the mapping has exactly one entry.
  if (end.type != Type::kMappingEnd) return bad<E>("an enumeration of more than one entry", end);
  return *v;
}

// ---- Nodes held back (binding) ---------------------------------------------------------------

struct HeldNode {
  YamlEvent head;                 // a scalar, or the start of a collection
  std::vector<HeldNode> items;    // a collection's nodes in order (keys and values alternate)
};

// Takes one complete node, including a collection's end event, so the cursor then stands at
// whatever follows it. Nothing is interpreted yet: tags, styles and line numbers stay in the
// events for the later checks and their messages.
Result<HeldNode> capture(Cursor& c) {
  TRY_EVENT(e, c.take());
  HeldNode n{std::move(e), {}};
  if (n.head.is_scalar()) return n;
  // An end event with no open collection, or any other event that does not start a node, lands
  // here.
  if (n.head.type != Type::kSequenceStart && n.head.type != Type::kMappingStart)
    return bad<HeldNode>("unexpected event", n.head);
  const Type end = n.head.type == Type::kSequenceStart ? Type::kSequenceEnd : Type::kMappingEnd;
  for (;;) {
    TRY_EVENT(p, c.peek());
    // Nested collections consume their own end inside the recursive call, so the first end event
    // seen at this level belongs to this node.
    if (p->type == end) {
      (void)c.take();
      return n;
    }
    // The depth budget bounds this recursion.
    auto child = capture(c);
    if (!child) return fail(std::move(child.error()));
    n.items.push_back(std::move(*child));
  }
}

bool is_float_word(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  // The sign was dropped first, so -.inf and +.nan count too. The listed spellings are the only
  // ones: .iNf is not among them.
  return v == ".inf" || v == ".Inf" || v == ".INF" || v == ".nan" || v == ".NaN" || v == ".NAN";
}

// A held-back value refuses the bundle when a plain scalar in it is an infinity or NaN.
bool holds_float_word(const HeldNode& n) {
  // Only a plain, untagged scalar counts: a quoted ".inf" is ordinary text. For collections the
  // search goes down through all nodes, the keys of nested mappings included.
  if (n.head.is_scalar()) return n.head.plain && n.head.tag.empty() && is_float_word(n.head.value);
  for (const auto& i : n.items) {
    if (holds_float_word(i)) return true;
  }
  return false;
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!is_digit_of(ch, base)) return false;
  }
  return true;
}

// Plain-scalar typing of held-back values: integers (also 0x, 0o, 0b) and floats are numbers.
bool reads_as_number(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  // A prefix without valid digits falls through to the decimal scan, which stops at the letter:
  // "0xZZ" is therefore text. Only lower-case prefixes count here, whereas scalar_integer() also
  // takes 0X, 0O and 0B.
  if (v.size() > 2 && v[0] == '0') {
    if (v[1] == 'x') return all_digits(v.substr(2), 16);
    if (v[1] == 'o') return all_digits(v.substr(2), 8);
    if (v[1] == 'b') return all_digits(v.substr(2), 2);
  }
  if (is_float_word(v)) return true;
  // [digits][.digits][e[sign]digits], at least one digit before the exponent.
  std::size_t i = 0, mantissa = 0;
  while (i < v.size() && is_digit_of(v[i], 10)) ++i, ++mantissa;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit_of(v[i], 10)) ++i, ++mantissa;
  }
  // Without a digit before the exponent it is text, as with "." or "e5".
  if (mantissa == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < v.size() && is_digit_of(v[i], 10)) ++i, ++exp;
    // An exponent mark needs digits after it, so "1e" and "1e+" are text.
    if (exp == 0) return false;
  }
  // A number must use up the whole scalar. "1.5e3" does; "1.2.3" stops at the second dot and
  // "12ab" at the 'a', so both are text. So is "1_000", although scalar_integer() reads it as
  // 1000.
  return i == v.size();
}

// Letter case is ignored, so True and tRUE match. Words such as yes and no are not booleans here
// and stay text.
bool reads_as_bool(std::string_view v) {
  std::string low(v);
  for (char& ch : low) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return low == "true" || low == "false";
}

// A binding field held back: a scalar that is text by plain-scalar typing.
Result<std::string> held_text(const HeldNode& n) {
  const YamlEvent& e = n.head;
  if (!e.is_scalar()) return bad<std::string>("a collection where text belongs", e);
  if (e.is_null()) return bad<std::string>("null where text is required", e);
  // A plain 42 or true is refused where text belongs, while "42" in quotes or !!str 42 is
  // accepted. A database key that looks like a number therefore has to be quoted.
  if (e.plain && e.tag.empty() && (reads_as_bool(e.value) || reads_as_number(e.value)))
    return bad<std::string>("plain " + e.value + " is not text", e);
  return scalar_text(e);
}

Result<Binding::Kind> binding_kind(const YamlEvent& e) {
  if (!e.is_scalar()) return bad<Binding::Kind>("a collection as the binding's kind", e);
  if (e.is_null()) return bad<Binding::Kind>("null as the binding's kind", e);
  auto t = scalar_text(e);
  if (!t) return fail(std::move(t.error()));
  // The comparison is exact, so "Global" is an unknown kind.
  if (*t == "connection") return Binding::Kind::kConnection;
  if (*t == "global") return Binding::Kind::kGlobal;
  return bad<Binding::Kind>("unknown binding kind", e);
}

// A key that names a field: a scalar, untagged or !!str, never the merge key.
Result<std::string> key_text(const YamlEvent& k) {
  if (!k.is_scalar()) return bad<std::string>("a collection as a key", k);
  if (!(k.tag.empty() || k.tag == kTagStr)) return bad<std::string>("tag " + k.tag + " on a key", k);
  // Only the plain, untagged form is the merge key; a quoted "<<" is an ordinary name, which the
  // callers then refuse as unknown.
  if (k.plain && k.tag.empty() && k.value == "<<") return bad<std::string>("merge key", k);
  return k.value;
}

// Accepts three shapes: null for no binding, a sequence with the kind first, or a mapping with the
// kind at any place. Either collection is read to its end before its fields are judged, as the
// kind decides which fields are needed.
Result<std::optional<Binding>> read_binding(Cursor& c) {
  using Out = std::optional<Binding>;
  TRY_EVENT(e, c.take());
  if (e.is_scalar()) {
    if (e.is_null()) return Out();
    return bad<Out>("a scalar where the binding belongs", e);
  }
  Binding b;
  if (e.type == Type::kSequenceStart) {
    // A lambda called on the spot, so that the returns inside TRY_EVENT and the loop yield the
    // list or its error instead of leaving read_binding().
    auto all = [&]() -> Result<std::vector<HeldNode>> {
      std::vector<HeldNode> items;
      for (;;) {
        TRY_EVENT(p, c.peek());
        if (p->type == Type::kSequenceEnd) {
          (void)c.take();
          return items;
        }
        auto n = capture(c);
        if (!n) return fail(std::move(n.error()));
        items.push_back(std::move(*n));
      }
    }();
    if (!all) return fail(std::move(all.error()));
    // Must come before the first element is used as the kind below.
    if (all->empty()) return bad<Out>("an empty binding", e);
    auto kind = binding_kind((*all)[0].head);
    if (!kind) return fail(std::move(kind.error()));
    b.kind = *kind;
    // [connection, id, key] has three elements and [global] one; extra elements are refused, not
    // ignored. The check also guards the reads of elements 1 and 2.
    const std::size_t want = b.kind == Binding::Kind::kConnection ? 3 : 1;
    if (all->size() != want) return bad<Out>("a binding sequence of the wrong length", e);
    if (b.kind == Binding::Kind::kConnection) {
      auto id = held_text((*all)[1]);
      if (!id) return fail(std::move(id.error()));
      auto key = held_text((*all)[2]);
      if (!key) return fail(std::move(key.error()));
      b.connection_id = std::move(*id);
      b.database_key = std::move(*key);
    }
    return Out(std::move(b));
  }

  // The mapping form: `kind` anywhere; every other entry held back until the mapping ends.
  std::optional<Binding::Kind> kind;
  // Entries wait here because the kind may come last, and only the kind tells whether they are
  // needed or dropped.
  std::vector<std::pair<HeldNode, HeldNode>> held;
  for (;;) {
    TRY_EVENT(p, c.peek());
    if (p->type == Type::kMappingEnd) {
      (void)c.take();
      break;
    }
    // Captured whole because even a collection may stand as a key at this stage. key_text()
    // refuses it later, but only for a connection binding.
    auto k = capture(c);
    if (!k) return fail(std::move(k.error()));
    if (k->head.is_scalar() && k->head.plain && k->head.tag.empty() && k->head.value == "<<")
      return bad<Out>("merge key", k->head);
    const bool names_kind = k->head.is_scalar() && (k->head.tag.empty() || k->head.tag == kTagStr) &&
                            k->head.value == "kind";
    if (names_kind) {
      if (kind) return bad<Out>("the binding's kind given twice", k->head);
      // Taken as a single event: a collection start makes binding_kind() fail and ends the
      // reading, so no half-read node is left in the stream.
      TRY_EVENT(v, c.take());
      auto parsed = binding_kind(v);
      if (!parsed) return fail(std::move(parsed.error()));
      kind = *parsed;
      continue;
    }
    auto v = capture(c);
    if (!v) return fail(std::move(v.error()));
    held.emplace_back(std::move(*k), std::move(*v));
  }
  if (!kind) return bad<Out>("a binding without kind", e);
  // Runs before the kind is looked at, so an infinity or NaN refuses a global binding too, even
  // under a key that would otherwise be dropped.
  for (const auto& [k, v] : held) {
    if (holds_float_word(v)) return bad<Out>("infinity or NaN in a binding", v.head);
  }
  b.kind = *kind;
  // The held entries of a global binding are dropped without checking their names: {kind: global,
  // note: x} is accepted, while the same extra key in a connection binding is refused below.
  if (b.kind == Binding::Kind::kGlobal) return Out(std::move(b));
  bool have_id = false, have_key = false;
  for (const auto& [k, v] : held) {
    auto name = key_text(k.head);
    if (!name) return fail(std::move(name.error()));
    // Picks the flag for the field, or null for an unknown name. The flags catch a repeated key,
    // which would otherwise silently overwrite the first value.
    bool* seen = *name == "connectionId" ? &have_id : *name == "databaseKey" ? &have_key : nullptr;
    if (!seen) return bad<Out>("unknown binding key " + *name, k.head);
    if (*seen) return bad<Out>("duplicate binding key " + *name, k.head);
    *seen = true;
    auto t = held_text(v);
    if (!t) return fail(std::move(t.error()));
    (*name == "connectionId" ? b.connection_id : b.database_key) = std::move(*t);
  }
  if (!have_id || !have_key) return bad<Out>("a connection binding lacks a field", e);
  return Out(std::move(b));
}

// ---- Records ---------------------------------------------------------------------------------

// Reads one record: a mapping (or null, a mapping without keys) whose keys are `names`, each at
// most once, each value read by `field(index)`. When the mapping ends, the first missing
// required key (in declared order) ends the reading.
template <std::size_t N, class Field>
Result<void> read_record(Cursor& c, const std::string_view (&names)[N], std::uint32_t required,
                         Field&& field) {
  TRY_EVENT(e, c.take());
  // Bit i stands for names[i], both here and in `required`, so a record can have at most 32 keys.
  std::uint32_t seen = 0;
  if (e.is_scalar()) {
    if (!e.is_null()) return bad<void>("a scalar where a record belongs", e);
  } else if (e.type != Type::kMappingStart) {
    return bad<void>("a sequence where a record belongs", e);
  } else {
    for (;;) {
      TRY_EVENT(k, c.take());
      if (k.type == Type::kMappingEnd) break;
      auto name = key_text(k);
      if (!name) return fail(std::move(name.error()));
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == *name) index = i;
      }
      if (index == N) return bad<void>("unknown key " + *name, k);
      // A repeated key is refused before its value is read, so no field is assigned twice.
      if (seen & (1u << index)) return bad<void>("duplicate key " + *name, k);
      seen |= 1u << index;
      // `field` must consume exactly the value's node. Leaving part of it would make the next turn
      // read that part as a key.
      if (auto ok = field(index); !ok) return ok;
    }
  }
  // A null record arrives with no bit set, so it passes only if nothing is required. The records
  // in this reader all have required keys, so null in place of one fails with the first of them.
  for (std::size_t i = 0; i < N; ++i) {
    if ((required & (1u << i)) && !(seen & (1u << i)))
      return bad<void>("missing key " + std::string(names[i]), e);
  }
  return {};
}

// A list of records: a sequence of them; null is the empty list.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(Cursor& c, ReadOne&& one) {
  TRY_EVENT(e, c.take());
  std::vector<T> out;
  if (e.is_scalar()) {
    // Null differs from a missing key: `references: null` gives an empty list, but leaving out
    // `references` is refused by read_record(), which requires it.
    if (e.is_null()) return out;
    return bad<std::vector<T>>("a scalar where a sequence belongs", e);
  }
  if (e.type != Type::kSequenceStart) return bad<std::vector<T>>("a mapping where a sequence belongs", e);
  for (;;) {
    // Looks without taking, because an item's first event has to be left for `one` to read.
    TRY_EVENT(p, c.peek());
    if (p->type == Type::kSequenceEnd) {
      (void)c.take();
      return out;
    }
    auto item = one(c);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
}

// Moves a read value into its field, or passes the error on and leaves the field as it was. It
// turns each typed reader into the Result<void> that read_record() expects from `field`.
template <class T>
Result<void> assign(Result<T> r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<SchemaReference> read_reference(Cursor& c) {
  static constexpr std::string_view kNames[] = {"schema", "table", "column"};
  SchemaReference r;
  // The lowest bit is the first name: 0b011 requires schema and table, and column may be missing
  // or null.
  auto ok = read_record(c, kNames, 0b011, [&](std::size_t i) -> Result<void> {
    if (i == 0) return assign(read_text(c), r.schema);
    if (i == 1) return assign(read_text(c), r.table);
    return assign(read_text_or_null(c), r.column);
  });
  if (!ok) return fail(std::move(ok.error()));
  return r;
}

Result<EnumValue> read_enum_value(Cursor& c) {
  static constexpr std::string_view kNames[] = {"value", "meaning"};
  EnumValue v;
  auto ok = read_record(c, kNames, 0b11, [&](std::size_t i) -> Result<void> {
    // Both fields are required text, so only the target depends on the index.
    return assign(read_text(c), i == 0 ? v.value : v.meaning);
  });
  if (!ok) return fail(std::move(ok.error()));
  return v;
}

Result<Definition> read_definition_node(Cursor& c) {
  static constexpr std::string_view kNames[] = {"kind",   "name",   "definition", "scope",
                                                "binding", "status", "source",    "owner",
                                                "references", "values", "sql"};
  // Required: kind, name, definition, scope, status, source, references, values.
  constexpr std::uint32_t kRequired = 0b01101101111;
  Definition d;
  auto ok = read_record(c, kNames, kRequired, [&](std::size_t i) -> Result<void> {
    // The case numbers are positions in kNames, and kRequired uses the same positions as bits:
    // binding (4), owner (7) and sql (10) are the zeros. Moving or inserting a name means changing
    // all three together.
    switch (i) {
      case 0: return assign(read_enum<Kind>(c), d.kind);
      case 1: return assign(read_text(c), d.name);
      case 2: return assign(read_text(c), d.definition);
      case 3: return assign(read_text(c), d.scope);
      case 4: return assign(read_binding(c), d.binding);
      case 5: return assign(read_enum<Status>(c), d.status);
      case 6: return assign(read_text(c), d.source);
      case 7: return assign(read_text_or_null(c), d.owner);
      case 8: return assign(read_list<SchemaReference>(c, read_reference), d.references);
      case 9: return assign(read_list<EnumValue>(c, read_enum_value), d.values);
      default: return assign(read_text_or_null(c), d.sql);
    }
  });
  if (!ok) return fail(std::move(ok.error()));
  return d;
}

Result<Revision> read_object(Cursor& c) {
  static constexpr std::string_view kNames[] = {"id",        "version",     "createdAt",
                                                "updatedAt", "contentHash", "document"};
  Revision r;
  // All six keys are required, but only their shapes are checked here. A version of 0, an
  // updatedAt before createdAt or a wrong contentHash reads without error and is refused by
  // import_knowledge_yaml().
  auto ok = read_record(c, kNames, 0b111111, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(read_text(c), r.id);
      case 1: return assign(read_u32(c), r.version);
      case 2: return assign(read_i64(c), r.created_at);
      case 3: return assign(read_i64(c), r.updated_at);
      case 4: return assign(read_text(c), r.content_hash);
      default: return assign(read_definition_node(c), r.document);
    }
  });
  if (!ok) return fail(std::move(ok.error()));
  return r;
}

}  // namespace

// Walks the events in their fixed order: stream start, document start, one root record, document
// end, stream end. The record readers above pull their own events from the same cursor, so each
// must leave it just after its node. The result is either a complete bundle or the first error
// with its line. Export runs its own output through here as well, so a stricter rule also narrows
// what can be exported.
Result<Bundle> read_knowledge_bundle(std::string_view text) {
  Cursor c(text);
  TRY_EVENT(start, c.take());
  if (start.type != Type::kStreamStart) return bad<Bundle>("no stream", start);
  TRY_EVENT(doc, c.take());
  if (doc.type != Type::kDocumentStart) return bad<Bundle>("no document", doc);

  static constexpr std::string_view kNames[] = {"formatVersion", "objects"};
  Bundle b;
  auto ok = read_record(c, kNames, 0b11, [&](std::size_t i) -> Result<void> {
    // Any 32-bit format version is read, and the list may be empty; import_knowledge_yaml() then
    // insists on version 1 and at least one object.
    if (i == 0) return assign(read_u32(c), b.format_version);
    return assign(read_list<Revision>(c, read_object), b.objects);
  });
  if (!ok) return fail(std::move(ok.error()));

  TRY_EVENT(doc_end, c.take());
  if (doc_end.type != Type::kDocumentEnd) return bad<Bundle>("text after the document", doc_end);
  // A second document is refused by the event stream's document budget as it starts.
  TRY_EVENT(end, c.take());
  if (end.type != Type::kStreamEnd) return bad<Bundle>("text after the document", end);
  return b;
}

}  // namespace tessary::knowledge
