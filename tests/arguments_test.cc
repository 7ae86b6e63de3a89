/*
 * Fills the global arguments by hand and checks what param_str() gives for indexes inside and
 * outside argc.
 */
#include "runtime/arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace linkharvest {
namespace {

TEST(ParamStrTest, IndexesAndTheCut) {
  arguments.argv = {"prog", std::string(300, 'm'), "x"};
  arguments.argc = 3;
  // The 300-byte argument comes back as 255 bytes.
  EXPECT_EQ(param_str(1).view(), std::string(255, 'm'));
  EXPECT_EQ(param_str(2).view(), "x");
  EXPECT_TRUE(param_str(3).empty());
  EXPECT_TRUE(param_str(-1).empty());
}

}  // namespace
}  // namespace linkharvest
