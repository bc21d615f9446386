// A state lookup before setup handed the value over is a panic with the type's name.
#include "app/managed_state.hpp"

#include <gtest/gtest.h>

#include "state/app_state.hpp"

namespace mk::app {
namespace {

TEST(ManagedStateDeathTest, LookupBeforeManageIsAPanicNamingTheType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests of this program leave threads
  EXPECT_DEATH(state_not_managed(typeid(AppState)),
               "state\\(\\) called before manage\\(\\) for mk::AppState");
}

}  // namespace
}  // namespace mk::app
