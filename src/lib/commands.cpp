#include "lib/commands.hpp"

#include <array>
#include <limits>

#include "runtime/thread_pool.hpp"

namespace tessary::lib {

using Json = nlohmann::ordered_json;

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

const std::string& CommandArgs::text(std::string_view key) const {
  return std::any_cast<const std::string&>(values_.find(key)->second);
}
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.has_value()) return std::nullopt;
  return std::any_cast<const std::string&>(it->second);
}
bool CommandArgs::boolean(std::string_view key) const {
  return std::any_cast<bool>(values_.find(key)->second);
}
std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.has_value()) return std::nullopt;
  return std::any_cast<bool>(it->second);
}
int64_t CommandArgs::i64(std::string_view key) const {
  return std::any_cast<int64_t>(values_.find(key)->second);
}
uint64_t CommandArgs::u64(std::string_view key) const {
  return std::any_cast<uint64_t>(values_.find(key)->second);
}
bool CommandArgs::has(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.has_value();
}
const std::string& CommandArgs::raw(std::string_view key) const { return text(key); }

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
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

std::string command_not_found_error(std::string_view name) {
  return json_string(fmt::format("command {} not found", name));
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<StateRegistry> states)
    : states_(std::move(states)) {}

void CommandDispatcher::bind(std::string_view name, CommandBody body) {
  bodies_[std::string(name)] = std::move(body);
}

void CommandDispatcher::add_reader(std::string_view record, RecordReader reader) {
  readers_[std::string(record)] = std::move(reader);
}

bool CommandDispatcher::is_bound(std::string_view name) const { return bodies_.contains(name); }

namespace {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

// Reads an integer argument of the given width and sign from a JSON integer only.
template <class T>
Result<T> read_integer(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    }
    return static_cast<T>(i);
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

std::optional<std::string> CommandDispatcher::read_args(const CommandSpec& spec,
                                                        std::string_view args_json,
                                                        CommandArgs& out) const {
  const std::string_view cmd = spec.name;
  Json object;
  bool parsed = false;
  auto parse = [&]() -> std::optional<std::string> {
    if (parsed) return std::nullopt;
    parsed = true;
    object = Json::parse(args_json, nullptr, false);
    if (object.is_discarded() || !object.is_object()) object = Json::object();
    return std::nullopt;
  };
  for (const ArgSpec& a : spec.args) {
    const std::string key = a.key;
    if (a.type == ArgType::kApp) continue;
    if (a.type == ArgType::kState) {
      auto st = states_->get(a.record);
      if (!st) return state_not_managed_error(cmd, key);
      out.states_[key] = std::move(st);
      continue;
    }
    parse();
    auto it = object.find(key);
    const bool absent = it == object.end() || it->is_null();
    const bool optional = a.type == ArgType::kOptText || a.type == ArgType::kOptBool ||
                          a.type == ArgType::kOptRecord || a.type == ArgType::kOptList;
    if (absent) {
      if (optional) {
        out.values_[key] = std::any();
        continue;
      }
      if (it == object.end()) return missing_key_error(cmd, key);
    }
    const Json& v = *it;
    switch (a.type) {
      case ArgType::kText:
      case ArgType::kOptText:
        if (!v.is_string()) return invalid_arg_error(cmd, key, invalid_type(v, "a string"));
        out.values_[key] = v.get<std::string>();
        break;
      case ArgType::kBool:
      case ArgType::kOptBool:
        if (!v.is_boolean()) return invalid_arg_error(cmd, key, invalid_type(v, "a boolean"));
        out.values_[key] = v.get<bool>();
        break;
      case ArgType::kI64: {
        auto r = read_integer<int64_t>(v, "i64");
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = *r;
        break;
      }
      case ArgType::kU16: {
        auto r = read_integer<uint16_t>(v, "u16");
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = static_cast<uint64_t>(*r);
        break;
      }
      case ArgType::kU32: {
        auto r = read_integer<uint32_t>(v, "u32");
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = static_cast<uint64_t>(*r);
        break;
      }
      case ArgType::kU64:
      case ArgType::kChannel: {
        // A channel is the frontend's reference {"channel": <number>} or a bare number.
        const Json* n = &v;
        if (a.type == ArgType::kChannel && v.is_object() && v.contains("channel")) {
          n = &v["channel"];
        }
        auto r = read_integer<uint64_t>(*n, a.type == ArgType::kChannel ? "a channel" : "u64");
        if (!r) return invalid_arg_error(cmd, key, r.error());
        out.values_[key] = *r;
        break;
      }
      case ArgType::kRecord:
      case ArgType::kOptRecord:
      case ArgType::kList:
      case ArgType::kOptList: {
        const bool list = a.type == ArgType::kList || a.type == ArgType::kOptList;
        std::string text = v.dump();
        auto reader = readers_.find(std::string(a.record) + (list ? "[]" : ""));
        if (reader == readers_.end()) {
          // No reader registered yet: keep the raw JSON for the body.
          if (list && !v.is_array()) return invalid_arg_error(cmd, key, invalid_type(v, "a sequence"));
          out.values_[key] = std::move(text);
          break;
        }
        auto r = reader->second(text);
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
    reply = body->second(args);
  } catch (const std::exception&) {
    reply = CommandReply::error("Command task interrupted.");
  }
  call.reply(reply.ok, std::move(reply.json));
}

bool CommandDispatcher::invoke(Shell& shell, CommandCall call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  if (spec->kind == CommandKind::kAsync) {
    auto shared = std::make_shared<CommandCall>(std::move(call));
    bool queued = runtime::worker_pool().spawn([this, &shell, spec, shared] {
      run(shell, *spec, *shared);
    });
    if (!queued) shared->reply(false, json_string("Tessary is shutting down."));
    return true;
  }
  run(shell, *spec, call);
  return true;
}

}  // namespace tessary::lib
