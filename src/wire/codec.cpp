#include "wire/codec.hpp"

#include <limits>

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

template <class Int>
Status read_integer(const Value& v, Int& out, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(v, expected));
  NumberInfo n = classify_number(v.number_text());
  switch (n.kind) {
    case NumberInfo::kFloat:
      return fail(invalid_type(v, expected));
    case NumberInfo::kPositive:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return fail(invalid_value(v, expected));
      }
      out = static_cast<Int>(n.u);
      return {};
    case NumberInfo::kNegative:
      if constexpr (std::is_unsigned_v<Int>) {
        return fail(invalid_value(v, expected));
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return fail(invalid_value(v, expected));
        }
        out = static_cast<Int>(n.i);
        return {};
      }
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

Status Codec<bool>::read(const Value& v, bool& out) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}
void Codec<bool>::write(Writer& w, bool in) { w.boolean(in); }

Status Codec<std::uint8_t>::read(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
void Codec<std::uint8_t>::write(Writer& w, std::uint8_t in) { w.u64(in); }
Status Codec<std::uint16_t>::read(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
void Codec<std::uint16_t>::write(Writer& w, std::uint16_t in) { w.u64(in); }
Status Codec<std::uint32_t>::read(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
void Codec<std::uint32_t>::write(Writer& w, std::uint32_t in) { w.u64(in); }
Status Codec<std::uint64_t>::read(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
void Codec<std::uint64_t>::write(Writer& w, std::uint64_t in) { w.u64(in); }
Status Codec<std::int32_t>::read(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
void Codec<std::int32_t>::write(Writer& w, std::int32_t in) { w.i64(in); }
Status Codec<std::int64_t>::read(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
void Codec<std::int64_t>::write(Writer& w, std::int64_t in) { w.i64(in); }

Status Codec<double>::read(const Value& v, double& out) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  NumberInfo n = classify_number(v.number_text());
  out = n.kind == NumberInfo::kFloat      ? n.d
        : n.kind == NumberInfo::kPositive ? static_cast<double>(n.u)
                                          : static_cast<double>(n.i);
  return {};
}
void Codec<double>::write(Writer& w, double in) { w.f64(in); }

Status Codec<std::string>::read(const Value& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}
void Codec<std::string>::write(Writer& w, const std::string& in) { w.string(in); }

Status Codec<Value>::read(const Value& v, Value& out) {
  out = v;
  return {};
}
void Codec<Value>::write(Writer& w, const Value& in) { w.value(in); }

Status Codec<RowValues>::read(const Value& v, RowValues& out) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  out.entries = v.members();
  return {};
}
void Codec<RowValues>::write(Writer& w, const RowValues& in) {
  w.begin_object();
  for (const Member& m : in.entries) {
    w.key(m.key);
    w.value(m.value);
  }
  w.end_object();
}

std::string sequence_type_error(const Value& v) { return invalid_type(v, "a sequence"); }

std::string read_error_with_position(std::string error, std::string_view text) {
  if (auto offset = take_error_offset()) error += position_suffix(text, *offset + 1);
  return error;
}

Status read_enum_index(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    if (v.members().size() != 1) return fail(invalid_value(v, "map with a single key"));
    const Member& only = v.members().front();
    name = &only.key;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        if (!only.value.is_null()) return fail(invalid_type(only.value, "unit variant"));
        index = i;
        return {};
      }
    }
    return fail_at(v, unknown_variant(*name, names));
  } else {
    return fail(invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      index = i;
      return {};
    }
  }
  return fail_at(v, unknown_variant(*name, names));
}

namespace {

std::vector<std::string_view> field_names(const RecordDesc& desc) {
  std::vector<std::string_view> names;
  names.reserve(desc.fields.size());
  for (const FieldDesc& f : desc.fields) names.push_back(f.name);
  return names;
}

std::string struct_label(const RecordDesc& desc, std::string_view label) {
  if (!label.empty()) return std::string(label);
  return "struct " + std::string(desc.name);
}

}  // namespace

Status read_record(const RecordDesc& desc, const Value& v, void* out, std::string_view skip_key,
                   std::size_t array_start, std::string_view label) {
  const std::size_t count = desc.fields.size();
  if (count > 64) return fail("struct " + std::string(desc.name) + " has more than 64 members");
  if (v.is_object()) {
    std::uint64_t seen = 0;
    bool skipped_tag = false;
    for (const Member& m : v.members()) {
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (desc.fields[i].name == m.key) {
          index = i;
          break;
        }
      }
      if (index == count) {
        if (!skip_key.empty() && m.key == skip_key) {
          if (skipped_tag) return fail_at(v, duplicate_field(m.key));
          skipped_tag = true;
          continue;
        }
        if (desc.unknown == UnknownKeys::kSkip) continue;
        auto names = field_names(desc);
        return fail_at(v, unknown_field(m.key, names));
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return fail_at(v, duplicate_field(m.key));
      seen |= bit;
      const FieldDesc& f = desc.fields[index];
      if (auto s = (f.presence == Presence::kDefaulted ? f.read_present : f.read)(m.value, out); !s) return s;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && desc.fields[i].presence == Presence::kRequired) {
        return fail_at(v, missing_field(desc.fields[i].name));
      }
    }
    return {};
  }
  if (v.is_array() && desc.forms == Forms::kObjectOrArray) {
    const auto& items = v.items();
    const std::size_t given = items.size() > array_start ? items.size() - array_start : 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i < given) {
        const FieldDesc& f = desc.fields[i];
        if (auto s = (f.presence == Presence::kDefaulted ? f.read_present : f.read)(items[array_start + i], out); !s) {
          return s;
        }
        continue;
      }
      Presence p = desc.fields[i].presence;
      if (p == Presence::kRequired || p == Presence::kNullable) {
        // "with 1 element", "with 2 elements": the reader's usual wording.
        return fail_at(v, invalid_length(i, struct_label(desc, label) + " with " + std::to_string(count) +
                                          (count == 1 ? " element" : " elements")));
      }
    }
    if (given > count) return fail_at(v, invalid_length(items.size(), "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, struct_label(desc, label)));
}

void write_record_members(const RecordDesc& desc, Writer& w, const void* in) {
  for (const FieldDesc& f : desc.fields) {
    if (!f.writable) continue;
    if (f.absent == WhenAbsent::kOmit && f.is_none(in)) continue;
    if (f.absent == WhenAbsent::kOmitEmpty && (f.is_none(in) || f.is_empty(in))) continue;
    w.key(f.name);
    f.write(w, in);
  }
}

void write_record(const RecordDesc& desc, Writer& w, const void* in) {
  w.begin_object();
  write_record_members(desc, w, in);
  w.end_object();
}

}  // namespace tessary::wire
