#include <gtest/gtest.h>

#include "child_process.hpp"

int main(int argc, char** argv) {
  int code = tessary::testing::run_child_mode(argc, argv);
  if (code >= 0) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
