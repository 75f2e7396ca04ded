// The YAML event stream of a text, one event at a time, within fixed budgets (private to the
// knowledge module; libyaml's parser behind it).
//
// The parser is a state machine, not a recursion, and it scans ahead only as far as a simple key
// can reach (1,024 characters), so the budgets below bound both time and memory: a breach ends
// the stream at the event that crossed it. Nothing outside the text is read: the reader follows
// no reference, expands nothing and refuses every anchor, every alias and every node tagged
// `!include`. Comments never reach the stream; the comment budget is kept for callers that
// admit longer texts than the bundle's 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::knowledge {

struct YamlBudgets {
  std::size_t events = 40000;
  std::size_t nodes = 20000;
  std::size_t depth = 16;
  std::size_t documents = 1;
  std::size_t scalar_bytes = 1048576;   // scalar texts and tags together
  std::size_t comment_bytes = 67108864;
};

struct YamlEvent {
  enum class Type : std::uint8_t {
    kStreamStart,
    kStreamEnd,
    kDocumentStart,
    kDocumentEnd,
    kScalar,
    kSequenceStart,
    kSequenceEnd,
    kMappingStart,
    kMappingEnd,
  };
  Type type = Type::kStreamEnd;
  std::string value;  // a scalar's text
  std::string tag;    // the resolved tag ("tag:yaml.org,2002:str", "!x"), empty when none
  bool plain = false; // a scalar written without quotes or block indicator
  std::size_t line = 0;

  bool is_scalar() const { return type == Type::kScalar; }
  // Plain and untagged: empty, `~` or null in any letter case; or any scalar tagged !!null.
  bool is_null() const;
};

inline constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kTagBinary = "tag:yaml.org,2002:binary";

class YamlEventReader {
 public:
  // `text` must outlive the reader. Text that is not UTF-8 or holds a NUL byte fails the first
  // call to next().
  explicit YamlEventReader(std::string_view text, YamlBudgets budgets = {});
  ~YamlEventReader();
  YamlEventReader(const YamlEventReader&) = delete;
  YamlEventReader& operator=(const YamlEventReader&) = delete;

  // The next event, or what ended the stream (a syntax error, a breached budget, an anchor or
  // alias, a refused tag); after a failure every call fails again.
  Result<YamlEvent> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::knowledge
