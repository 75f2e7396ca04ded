// What the window keeps of the backend's own tables, held to them: the traits of each kind that
// the window's kind row repeats (tests/support/kind_cases.json, which the frontend's suite holds
// frontend/src/lib/kindCatalogue.ts to), and the statement modes of the command contract
// (STATEMENT_MODES in frontend/src/lib/commands.ts).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sources/connector.hpp"
#include "support/source_paths.hpp"
#include "wire/source.hpp"
#include "wire/statement_mode.hpp"

using namespace tessary;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The row of `kind` as the window must repeat it, from the kind's descriptor.
nlohmann::ordered_json kind_row(wire::Source kind) {
  const sources::ConnectorHandle c = sources::connector_for(kind);
  nlohmann::ordered_json row;
  row["label"] = std::string(wire::source_display_name(kind));
  row["readOnly"] = wire::is_always_read_only(kind);
  row["ssh"] = c->ssh;
  row["clientIdentity"] = c->client_identity;
  // A test of an edited saved connection may take the saved secret (without a managed profile).
  row["savedSecretTest"] = c->saved_test_fills_first || c->saved_test_whole_target || c->auth_mode_credentials;
  row["localFile"] = c->local_file;
  row["jsonQueries"] = c->json_queries;
  row["implicitCommitDdl"] = c->implicit_commit_ddl;
  return row;
}

// The names a list of the frontend's command contract (`export const <name> = [...] as const;` in
// frontend/src/lib/commands.ts) holds, in its order.
std::vector<std::string> contract_list(const std::string& name) {
  const std::string path = tessary::testing::source_dir() + "/frontend/src/lib/commands.ts";
  const std::string text = read_text(path);
  std::smatch list;
  if (!std::regex_search(text, list, std::regex("export const " + name + R"( = \[([^\]]*)\] as const;)"))) return {};
  std::vector<std::string> out;
  const std::string names = list[1].str();
  const std::regex quoted(R"('([^']*)')");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), quoted); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

template <class E>
std::vector<std::string> wire_names() {
  std::vector<std::string> out;
  for (std::string_view n : wire::EnumNames<E>::kNames) out.emplace_back(n);
  return out;
}

}  // namespace

// Every kind has its row, and each row says what the kind's descriptor says. A row that differs is
// printed as the descriptor has it.
TEST(WindowRows, KindTraitsAreTheDescriptors) {
  const std::string path = tessary::testing::source_dir() + "/tests/support/kind_cases.json";
  const std::string text = read_text(path);
  ASSERT_FALSE(text.empty()) << path;
  const nlohmann::ordered_json cases = nlohmann::ordered_json::parse(text).at("kinds");
  EXPECT_EQ(cases.size(), wire::kSourceCount);
  for (std::size_t i = 0; i < wire::kSourceCount; ++i) {
    const auto kind = static_cast<wire::Source>(i);
    const std::string name(wire::source_name(kind));
    EXPECT_EQ(cases.contains(name) ? cases.at(name).dump() : "(no row)", kind_row(kind).dump()) << name;
  }
}

// The contract's statement modes are the names the command boundary reads, in the enum's order.
TEST(WindowRows, StatementModesAreTheWiresNames) {
  EXPECT_EQ(contract_list("STATEMENT_MODES"), wire_names<wire::StatementMode>());
}

// The contract's kinds are the kinds' JSON names, in kind order: a kind the window sends is one
// the backend reads.
TEST(WindowRows, KindNamesAreTheWiresNames) {
  EXPECT_EQ(contract_list("KIND_NAMES"), wire_names<wire::Source>());
}
