/*
 * Checks that equal paths get the same lock and different paths get different ones.
 */
#include <gtest/gtest.h>

#include "util/path_lock.hpp"

namespace vlm::util {
namespace {

TEST(PathLock, RegistryHandsOutOneLockPerPath) {
  const auto first = path_lock("/tmp/a");
  EXPECT_EQ(first, path_lock("/tmp/a"));
  EXPECT_NE(first, path_lock("/tmp/b"));
}

}  // namespace
}  // namespace vlm::util
