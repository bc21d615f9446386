// A state lookup before setup handed the value over is a panic with the type's name.
#include "app/managed_state.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"

namespace mk::app {
namespace {

TEST(ManagedStateDeathTest, LookupBeforeManageIsAPanicNamingTheType) {
  EXPECT_DEATH(state_not_managed(typeid(AppState)),
               "state\\(\\) called before manage\\(\\) for mk::AppState");
}

}  // namespace
}  // namespace mk::app
