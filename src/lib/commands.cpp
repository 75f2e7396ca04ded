#include "lib/commands.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <shared_mutex>
#include <limits>
#include <stdexcept>

#include "runtime/thread_pool.hpp"
#include "wire/errors.hpp"
#include "wire/json_scan.hpp"
#include "wire/utf8_text.hpp"
#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::lib {

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
#include "lib/command_table.inc"
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  constexpr size_t kMin = 8, kMax = 36;
  if (name.size() < kMin || name.size() > kMax) return nullptr;
  // Names grouped by byte length once; a lookup compares only names of its length.
  static const auto by_length = [] {
    std::array<std::vector<const CommandSpec*>, kMax + 1> groups;
    for (const auto& c : command_table()) groups[std::string_view(c.name).size()].push_back(&c);
    return groups;
  }();
  for (const CommandSpec* c : by_length[name.size()]) {
    if (name == c->name) return c;
  }
  return nullptr;
}

bool StateRegistry::manage(const std::string& type_name, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  return states_.emplace(type_name, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::get(const std::string& type_name) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type_name);
  return it == states_.end() ? nullptr : it->second;
}

const std::any& CommandArgs::value(std::string_view key) const {
  auto it = values_.find(key);
  // A body asking for a key its command does not read is a fault of the command table or the
  // body: it fails the call (and says which key) instead of reading past the map.
  if (it == values_.end()) {
    throw std::logic_error(fmt::format("command argument `{}` was not read", key));
  }
  return it->second;
}

const std::string& CommandArgs::text(std::string_view key) const {
  return std::any_cast<const std::string&>(value(key));
}
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const std::any& v = value(key);
  if (!v.has_value()) return std::nullopt;
  return std::any_cast<const std::string&>(v);
}
bool CommandArgs::boolean(std::string_view key) const { return std::any_cast<bool>(value(key)); }
std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  const std::any& v = value(key);
  if (!v.has_value()) return std::nullopt;
  return std::any_cast<bool>(v);
}
int64_t CommandArgs::i64(std::string_view key) const { return std::any_cast<int64_t>(value(key)); }
uint64_t CommandArgs::u64(std::string_view key) const { return std::any_cast<uint64_t>(value(key)); }
bool CommandArgs::has(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.has_value();
}
const wire::Value& CommandArgs::raw(std::string_view key) const {
  return std::any_cast<const wire::Value&>(value(key));
}

std::string json_string(std::string_view text) {
  std::string out;
  wire::append_json_string(out, text);
  return out;
}

CommandReply CommandReply::error(std::string_view sentence) { return {false, json_string(sentence)}; }

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_error(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

// The shell as bodies off the main thread see it. Until detach() every request goes to the real
// shell; afterwards (the final exit, when the real shell is about to go) requests do nothing and
// replies are dropped. detach() waits for requests already under way, but not forever: a request
// that cannot end is left behind, and the process then ends without waiting for its thread.
class DetachableShell final : public Shell {
 public:
  explicit DetachableShell(Shell* target) : target_(target) {}

  bool is_for(const Shell* shell) const { return target_ == shell; }

  void detach() {
    detached_ = true;
    if (mu_.try_lock_for(std::chrono::seconds(1))) mu_.unlock();
  }

  void deliver(const std::function<void(bool, std::string)>& reply, bool ok, std::string json) {
    std::shared_lock lock(mu_);
    if (!detached_) reply(ok, std::move(json));
  }

  bool emit(std::string_view event, std::string payload_json,
            std::optional<std::string> target) override {
    std::shared_lock lock(mu_);
    return !detached_ && target_->emit(event, std::move(payload_json), std::move(target));
  }
  bool send_channel(uint64_t channel, std::string message_json) override {
    std::shared_lock lock(mu_);
    return !detached_ && target_->send_channel(channel, std::move(message_json));
  }
  std::optional<std::filesystem::path> file_dialog(const FileDialog& dialog) override {
    std::shared_lock lock(mu_);
    if (detached_) return std::nullopt;
    return target_->file_dialog(dialog);
  }
  bool write_clipboard(const std::string& text) override {
    std::shared_lock lock(mu_);
    return !detached_ && target_->write_clipboard(text);
  }
  bool open_url(const std::string& url) override {
    std::shared_lock lock(mu_);
    return !detached_ && target_->open_url(url);
  }
  void close_window(std::string_view label) override {
    std::shared_lock lock(mu_);
    if (!detached_) target_->close_window(label);
  }
  void request_exit(int code) override {
    std::shared_lock lock(mu_);
    if (!detached_) target_->request_exit(code);
  }
  void request_restart() override {
    std::shared_lock lock(mu_);
    if (!detached_) target_->request_restart();
  }

 private:
  Shell* const target_;
  std::atomic<bool> detached_{false};
  std::shared_timed_mutex mu_;
};

CommandDispatcher::CommandDispatcher(std::shared_ptr<StateRegistry> states)
    : states_(std::move(states)) {}

CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::bind(std::string_view name, CommandBody body) {
  bodies_[std::string(name)] = Bound{std::move(body), false};
}

void CommandDispatcher::bind_blocking(std::string_view name, CommandBody body) {
  bodies_[std::string(name)] = Bound{std::move(body), true};
}

void CommandDispatcher::add_raw_check(std::string_view record, RawCheck check) {
  raw_checks_[std::string(record)] = std::move(check);
}

void CommandDispatcher::add_reader(std::string_view record, RecordReader reader) {
  readers_[std::string(record)] = std::move(reader);
}

bool CommandDispatcher::is_bound(std::string_view name) const { return bodies_.contains(name); }

namespace {

// Reads an integer argument of the given width and sign from a JSON integer only.
template <class T>
Result<T> read_integer(const wire::Value& v) {
  T out{};
  if (auto s = wire::Codec<T>::read(v, out); !s) return fail(s.error());
  return out;
}

// A member of a flat argument object: a string (its decoded text), true, false, null or an
// empty array.
struct FlatMember {
  std::string_view key;
  wire::Type type = wire::Type::kNull;
  bool flag = false;
  std::string text;
};

// The flat form of a command's arguments: one object whose keys hold no escape and none repeats,
// each value a string without a \u escape, true, false, null or []. Nearly every call is written
// so, the large texts (a read's statement) among them, and this reads it in one pass without a
// value tree; anything else is nullopt and goes to the parser. Whatever this accepts, the parser
// reads alike (same decoded strings, the same UTF-8 and control-character rules).
class FlatArgsScan : wire::JsonCursor {
 public:
  using JsonCursor::JsonCursor;

  std::optional<std::vector<FlatMember>> read() {
    std::vector<FlatMember> out;
    if (!take('{')) return std::nullopt;
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return at_end() ? std::optional(std::move(out)) : std::nullopt;
    }
    do {
      FlatMember m;
      space();
      if (p_ == end_ || *p_ != '"') return std::nullopt;
      ++p_;
      const char* key = p_;
      while (p_ != end_ && *p_ != '"') {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
        ++p_;
      }
      if (p_ == end_) return std::nullopt;
      m.key = std::string_view(key, static_cast<size_t>(p_ - key));
      ++p_;
      for (const auto& seen : out)
        if (seen.key == m.key) return std::nullopt;
      if (!take(':') || !value(m)) return std::nullopt;
      out.push_back(std::move(m));
    } while (take(','));
    if (!take('}') || !at_end()) return std::nullopt;
    return out;
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool value(FlatMember& m) {
    space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        m.type = wire::Type::kString;
        ++p_;
        return string(m.text);
      case 't':
        m.type = wire::Type::kBool;
        m.flag = true;
        return word("true");
      case 'f':
        m.type = wire::Type::kBool;
        return word("false");
      case 'n':
        return word("null");
      case '[':
        ++p_;
        m.type = wire::Type::kArray;
        return take(']');
      default:
        return false;
    }
  }
  // After the opening quote: the decoded text up to the closing one.
  bool string(std::string& out) {
    const char* raw = p_;
    bool ascii = true;
    for (;;) {
      const char* run = p_;
      for (;;) {
        p_ = wire::plain_json_run_end(p_, end_);
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
        ascii = false;
        ++p_;
      }
      if (out.empty() && p_ != end_ && *p_ == '"') {
        out.assign(run, p_);  // no escape: one copy of the whole text
      } else {
        // Room for the rest of the text at once: a long statement is full of escaped quotes.
        if (out.capacity() < static_cast<size_t>(end_ - raw)) out.reserve(static_cast<size_t>(end_ - raw));
        out.append(run, p_);
      }
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        const std::string_view whole(raw, static_cast<size_t>(p_ - raw));
        ++p_;
        // Escapes are ASCII, so the raw text is well-formed exactly when its pieces are.
        if (!ascii && !wire::is_well_formed_utf8(whole)) return false;
        if (out.capacity() > 2 * out.size() + 64) out.shrink_to_fit();
        return true;
      }
      if (++p_ == end_) return false;  // the backslash
      const int plain = wire::short_json_escape(*p_++);
      if (plain < 0) return false;  // \u and anything else: the parser's
      out.push_back(static_cast<char>(plain));
    }
  }
};

bool optional_arg(ArgType type) {
  return type == ArgType::kOptText || type == ArgType::kOptBool || type == ArgType::kOptRecord ||
         type == ArgType::kOptList;
}

bool list_arg(ArgType type) { return type == ArgType::kList || type == ArgType::kOptList; }

}  // namespace

const RecordReader* CommandDispatcher::reader_for(const ArgSpec& a) const {
  auto reader = readers_.find(std::string(a.record) + (list_arg(a.type) ? "[]" : ""));
  return reader == readers_.end() ? nullptr : &reader->second;
}

bool CommandDispatcher::read_flat_args(const CommandSpec& spec, std::string_view args_json,
                                       CommandArgs& out) const {
  auto flat = FlatArgsScan(args_json).read();
  if (!flat) return false;
  for (const ArgSpec& a : spec.args) {
    if (a.type == ArgType::kApp) continue;
    const std::string key = a.key;
    if (a.type == ArgType::kState) {
      auto st = states_->get(a.record);
      if (!st) return false;
      out.states_[key] = std::move(st);
      continue;
    }
    FlatMember* m = nullptr;
    for (auto& f : *flat)
      if (f.key == key) m = &f;
    const bool optional = optional_arg(a.type);
    if (!m || m->type == wire::Type::kNull) {
      if (!optional) return false;
      out.values_[key] = std::any();
      continue;
    }
    switch (a.type) {
      case ArgType::kText:
      case ArgType::kOptText:
        if (m->type != wire::Type::kString) return false;
        out.values_[key] = std::move(m->text);
        break;
      case ArgType::kBool:
      case ArgType::kOptBool:
        if (m->type != wire::Type::kBool) return false;
        out.values_[key] = m->flag;
        break;
      case ArgType::kRecord:
      case ArgType::kOptRecord:
      case ArgType::kList:
      case ArgType::kOptList: {
        const RecordReader* reader = reader_for(a);
        if (!reader) return false;
        wire::Value v = m->type == wire::Type::kString ? wire::Value::string(std::move(m->text))
                        : m->type == wire::Type::kBool ? wire::Value::boolean(m->flag)
                                                       : wire::Value::array();
        auto r = (*reader)(v);
        if (!r) return false;
        out.values_[key] = std::move(*r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::optional<std::string> CommandDispatcher::read_args(const CommandSpec& spec,
                                                        std::string_view args_json,
                                                        CommandArgs& out) const {
  const std::string_view cmd = spec.name;
  // The flat form first; whatever it cannot read whole is read again below, from the start.
  if (read_flat_args(spec, args_json, out)) return std::nullopt;
  out.values_.clear();
  out.states_.clear();
  wire::Value object;
  bool parsed = false;
  for (const ArgSpec& a : spec.args) {
    const std::string key = a.key;
    if (a.type == ArgType::kApp) continue;
    if (a.type == ArgType::kState) {
      auto st = states_->get(a.record);
      if (!st) return state_not_managed_error(cmd, key);
      out.states_[key] = std::move(st);
      continue;
    }
    if (!parsed) {
      parsed = true;
      // The arguments always arrive as one object; anything else reads as an empty one. A
      // repeated key is left to the reader of the argument it belongs to, which names it.
      auto p = wire::parse_json(args_json, wire::ParseOptions{.refuse_duplicate_keys = false});
      if (p && p->is_object()) object = std::move(*p);
      else object = wire::Value::object();
    }
    int occurrences = 0;
    for (const auto& m : object.members()) occurrences += m.key == key;
    if (occurrences > 1) return invalid_arg_error(cmd, key, wire::duplicate_field(key));
    const wire::Value* v = object.find(key);
    const bool optional = optional_arg(a.type);
    if (!v || (v->is_null() && optional)) {
      if (optional) {
        out.values_[key] = std::any();
        continue;
      }
      return missing_key_error(cmd, key);
    }
    switch (a.type) {
      case ArgType::kText:
      case ArgType::kOptText: {
        auto r = read_integer<std::string>(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = std::move(*r);
        break;
      }
      case ArgType::kBool:
      case ArgType::kOptBool: {
        auto r = read_integer<bool>(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = *r;
        break;
      }
      case ArgType::kI64: {
        auto r = read_integer<int64_t>(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = *r;
        break;
      }
      case ArgType::kU16: {
        auto r = read_integer<uint16_t>(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = static_cast<uint64_t>(*r);
        break;
      }
      case ArgType::kU32: {
        auto r = read_integer<uint32_t>(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = static_cast<uint64_t>(*r);
        break;
      }
      case ArgType::kU64:
      case ArgType::kChannel: {
        // A channel is the frontend's reference {"channel": <number>}.
        const wire::Value* n = v;
        if (a.type == ArgType::kChannel && v->is_object()) {
          n = v->find("channel");
          if (!n) return invalid_arg_error(cmd, key, wire::missing_field("channel"));
        }
        auto r = read_integer<uint64_t>(*n);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = *r;
        break;
      }
      case ArgType::kRecord:
      case ArgType::kOptRecord:
      case ArgType::kList:
      case ArgType::kOptList: {
        const bool list = list_arg(a.type);
        const RecordReader* reader = reader_for(a);
        if (!reader) {
          // No reader registered yet: the body gets the parsed value.
          if (list && !v->is_array()) {
            return invalid_arg_error(cmd, key, wire::sequence_type_error(*v));
          }
          out.values_[key] = *v;
          break;
        }
        auto r = (*reader)(*v);
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = std::move(*r);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

void CommandDispatcher::run(Shell& shell, const CommandSpec& spec, CommandCall& call) const {
  // Record arguments with a raw check are looked at before anything is decoded.
  std::optional<std::vector<wire::RawMember>> raw;
  for (const ArgSpec& a : spec.args) {
    if (a.type != ArgType::kRecord && a.type != ArgType::kOptRecord) continue;
    auto check = raw_checks_.find(std::string_view(a.record ? a.record : ""));
    if (check == raw_checks_.end()) continue;
    if (!raw) raw = wire::raw_object_members(call.args_json);
    if (!raw) break;  // not an object: the reader says so
    for (const auto& m : *raw) {
      if (m.key != a.key) continue;
      if (auto refused = check->second(m.value)) {
        call.reply(false, json_string(*refused));
        return;
      }
    }
  }
  CommandArgs args;
  args.shell_ = &shell;
  if (auto err = read_args(spec, call.args_json, args)) {
    call.reply(false, json_string(*err));
    return;
  }
  auto body = bodies_.find(spec.name);
  if (body == bodies_.end()) {
    call.reply(false, json_string(kNotAvailableYet));
    return;
  }
  CommandReply reply;
  try {
    reply = body->second.body(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary: command %s failed: %s\n", spec.name, e.what());
    reply = CommandReply::error("Command task interrupted.");
  }
  call.reply(reply.ok, std::move(reply.json));
}

std::shared_ptr<DetachableShell> CommandDispatcher::gate_for(Shell& shell) {
  for (const auto& gate : gates_) {
    if (gate->is_for(&shell)) return gate;
  }
  gates_.push_back(std::make_shared<DetachableShell>(&shell));
  return gates_.back();
}

bool CommandDispatcher::invoke(Shell& shell, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  auto bound = bodies_.find(spec->name);
  const bool off_main = spec->kind == CommandKind::kAsync ||
                        (bound != bodies_.end() && bound->second.blocking);
  std::shared_ptr<DetachableShell> gate;
  {
    std::lock_guard lock(gates_mu_);
    if (closed_) return true;  // the application is ending: nobody waits for this reply
    if (off_main) gate = gate_for(shell);
  }
  if (!off_main) {
    run(shell, *spec, call);
    return true;
  }
  auto shared = std::make_shared<CommandCall>(std::move(call));
  shared->reply = [gate, reply = std::move(shared->reply)](bool ok, std::string json) {
    gate->deliver(reply, ok, std::move(json));
  };
  auto& pool = spec->kind == CommandKind::kAsync ? runtime::worker_pool() : runtime::blocking_pool();
  bool queued = pool.spawn([this, gate, spec, shared] { run(*gate, *spec, *shared); });
  if (!queued) shared->reply(false, json_string("Tessary is shutting down."));
  return true;
}

void CommandDispatcher::close() {
  std::vector<std::shared_ptr<DetachableShell>> gates;
  {
    std::lock_guard lock(gates_mu_);
    closed_ = true;
    gates = gates_;
  }
  for (const auto& gate : gates) gate->detach();
}

}  // namespace tessary::lib
