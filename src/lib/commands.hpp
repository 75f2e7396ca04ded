// The frontend command table and its dispatch.
//
// Owns: the table of the 118 command names with their kinds and argument lists, the argument
// readers, and the frame around every body (argument reading in order, the first error ends the
// call, bodies of asynchronous commands on the worker pool, exactly one reply per known call).
// A command without a bound body answers "This command is not available yet." once its
// arguments have been read.
// Never: replies for an unknown name (the shell does), normalises a name.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lib/shell.hpp"
#include "runtime/result.hpp"
#include "wire/codec.hpp"

namespace tessary::lib {

enum class CommandKind { kAsync, kSync, kHandler };

enum class ArgType {
  kApp, kState, kText, kOptText, kBool, kOptBool, kI64, kU16, kU32, kU64, kChannel,
  kRecord, kOptRecord, kList, kOptList,
};

struct ArgSpec {
  const char* key;
  ArgType type;
  const char* record;  // the record or state type's name for kState and the record kinds
};

struct CommandSpec {
  const char* name;
  CommandKind kind;
  std::vector<ArgSpec> args;
};

// The table, in its fixed order.
const std::vector<CommandSpec>& command_table();

// The table entry of `name` by exact byte equality (8 to 36 bytes), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Shared state objects keyed by type name ("AppState", "CloseState", ...). Registration happens
// at start-up; lookups take the registry's lock.
class StateRegistry {
 public:
  // Registers `value` under `type_name`; false when that type is already managed.
  bool manage(const std::string& type_name, std::shared_ptr<void> value);
  std::shared_ptr<void> get(const std::string& type_name) const;

  template <class T>
  std::shared_ptr<T> get_as(const std::string& type_name) const {
    return std::static_pointer_cast<T>(get(type_name));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> states_;
};


// A reader of one record type: the argument's parsed JSON value to the record (held in
// std::any), or the reader's error text.
using RecordReader = std::function<Result<std::any>(const wire::Value& value)>;

// The reader of any type with a wire codec.
template <class T>
RecordReader codec_reader() {
  return [](const wire::Value& v) -> Result<std::any> {
    T out{};
    if (auto s = wire::Codec<T>::read(v, out); !s) return fail(s.error());
    return std::any(std::move(out));
  };
}

// The arguments of one call, read in order. Asking for a key that the command's row does not
// read (or as another type) throws: the call then fails with "Command task interrupted." and the
// key is named on standard error.
class CommandArgs {
 public:
  Shell& app() const { return *shell_; }
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  int64_t i64(std::string_view key) const;
  uint64_t u64(std::string_view key) const;
  uint64_t channel(std::string_view key) const { return u64(key); }
  // Records, lists of records and enumerations as the registered reader produced them.
  template <class T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(value(key));
  }
  template <class T>
  const T* opt_record(std::string_view key) const {
    const std::any& v = value(key);
    if (!v.has_value()) return nullptr;
    return &std::any_cast<const T&>(v);
  }
  bool has(std::string_view key) const;
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    return std::static_pointer_cast<T>(states_.at(std::string(key)));
  }
  // The parsed JSON value of an argument that has no registered reader yet.
  const wire::Value& raw(std::string_view key) const;

 private:
  const std::any& value(std::string_view key) const;

  friend class CommandDispatcher;
  Shell* shell_ = nullptr;
  std::map<std::string, std::any, std::less<>> values_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> states_;
};

// The outcome of a body: a JSON value text for the reply, ok or not.
struct CommandReply {
  bool ok = true;
  std::string json = "null";

  static CommandReply null() { return {}; }
  static CommandReply value(std::string json_text) { return {true, std::move(json_text)}; }
  // A failure sentence, written as a JSON string.
  static CommandReply error(std::string_view sentence);
  // A failure carried as a record (execute_query_document).
  static CommandReply error_record(std::string json_text) { return {false, std::move(json_text)}; }
  // A Result<void> or its sentence.
  static CommandReply from(const Result<void>& r) { return r ? null() : error(r.error()); }
};

using CommandBody = std::function<CommandReply(const CommandArgs&)>;

// JSON text of a string value.
std::string json_string(std::string_view text);

// The shell's own error texts for arguments.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string state_not_managed_error(std::string_view command, std::string_view key);

class DetachableShell;

// Threads: invoke() is called on the shell's main thread. Asynchronous bodies run on the worker
// pool; synchronous bodies bound with bind_blocking run on the blocking pool; every other
// synchronous body runs inside invoke(). Bodies that run off the main thread see a stand-in of
// the shell that close() detaches, and their replies pass through a gate that close() shuts.
class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<StateRegistry> states);
  ~CommandDispatcher();

  void bind(std::string_view name, CommandBody body);
  // Binds a synchronous command whose body may block (the vault's D-Bus calls, files, SQLite):
  // it runs on the blocking pool and replies when it ends, as an asynchronous command does, so
  // the window's thread never waits for it.
  void bind_blocking(std::string_view name, CommandBody body);
  // Registers the reader of a record, list ("Name[]") or enumeration argument type.
  void add_reader(std::string_view record, RecordReader reader);
  // Registers a look at a record argument's exact text before anything of the arguments is
  // decoded: a sentence refuses the call with it, so that a field far beyond its bound is refused
  // without a copy of it being made.
  using RawCheck = std::function<std::optional<std::string>(std::string_view raw)>;
  void add_raw_check(std::string_view record, RawCheck check);
  bool is_bound(std::string_view name) const;

  // invoke_handler: false for an unknown name (nothing replied). A known command replies once:
  // synchronous kinds before this returns (unless bound with bind_blocking), the others from a
  // pool thread later. After close(), a known call is dropped without a reply.
  bool invoke(Shell& shell, CommandCall call);

  // The final exit: no new call starts, replies of calls still running are dropped, and the
  // shell is detached from bodies still running (their requests to it then do nothing). Waits
  // only for shell requests and replies already under way.
  void close();

  StateRegistry& states() { return *states_; }

 private:
  struct Bound {
    CommandBody body;
    bool blocking = false;
  };
  void run(Shell& shell, const CommandSpec& spec, CommandCall& call) const;
  // The reader registered for a record or list argument, or nullptr.
  const RecordReader* reader_for(const ArgSpec& a) const;
  // The arguments read from their flat form (see commands.cpp); false when they are not in it
  // or a reader refuses them, leaving the full reading to read_args.
  bool read_flat_args(const CommandSpec& spec, std::string_view args_json, CommandArgs& out) const;
  std::optional<std::string> read_args(const CommandSpec& spec, std::string_view args_json,
                                       CommandArgs& out) const;
  std::shared_ptr<DetachableShell> gate_for(Shell& shell);

  std::shared_ptr<StateRegistry> states_;
  std::map<std::string, Bound, std::less<>> bodies_;
  std::map<std::string, RecordReader, std::less<>> readers_;
  std::map<std::string, RawCheck, std::less<>> raw_checks_;
  std::mutex gates_mu_;
  std::vector<std::shared_ptr<DetachableShell>> gates_;
  bool closed_ = false;
};

// The placeholder answer of a command whose body has not landed.
inline constexpr std::string_view kNotAvailableYet = "This command is not available yet.";

}  // namespace tessary::lib
