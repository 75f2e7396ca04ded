#include <gtest/gtest.h>

#include <set>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"

using namespace tessary::lib;

TEST(CommandTable, HoldsTheHundredEighteenNamesOfTheirLengths) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 118u);
  std::set<std::string> names;
  std::set<size_t> lengths;
  int kinds[3] = {0, 0, 0};
  for (const auto& c : table) {
    names.insert(c.name);
    lengths.insert(std::string_view(c.name).size());
    ++kinds[static_cast<int>(c.kind)];
    EXPECT_EQ(find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(names.size(), 118u);
  std::set<size_t> expected;
  for (size_t n = 8; n <= 26; ++n) expected.insert(n);
  for (size_t n = 28; n <= 31; ++n) expected.insert(n);
  expected.insert(36);
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kAsync)], 72);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kSync)], 39);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kHandler)], 7);
}

TEST(CommandTable, MatchesOnlyExactBytes) {
  for (const char* name : {"App_info", "app_info ", " app_info", "app_inf", "appinfo1",
                           "abcdefg", "abcdefghijklmnopqrstuvwxyz0123456789a", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_NE(find_command("app_info"), nullptr);
  EXPECT_NE(find_command("update_saved_connection_organization"), nullptr);
}

TEST(AppConfig, UpdaterConfiguredOnlyWithANonEmptyKey) {
  struct Case {
    const char* config;
    bool expected;
  } cases[] = {
      {"{}", false},
      {R"({"updater":{}})", false},
      {R"({"updater":{"pubkey":""}})", false},
      {R"({"updater":{"pubkey":5}})", false},
      {R"({"other":{"pubkey":"k"}})", false},
      {R"({"updater":{"pubkey":"k"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_configured(c.config), c.expected) << c.config;
  EXPECT_FALSE(updater_configured(kBuiltInPluginConfig));
}
