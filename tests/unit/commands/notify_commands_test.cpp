// The page's switch of desktop notifications.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "notify/notify.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

// answered tells a reply that never came apart from one that failed.
struct Outcome {
  bool answered = false;
  bool ok = false;
  json value;
};

class NotifyCommands : public ::testing::Test {
 protected:
  // OS_ENABLED is a process-wide switch that these tests change, so it is put back to true for the
  // tests that run later.
  void TearDown() override { notify::OS_ENABLED.store(true); }

  // Answered at once: the reply is there when `dispatch` returns, no task runs.
  Outcome call(const std::string& args) {
    // A fresh dispatcher with an empty Injector for each call; these cases need nothing injected.
    Dispatcher dispatcher(all_rows(), Injector{}, executor_);
    auto outcome = std::make_shared<Outcome>();
    const bool found = dispatcher.dispatch(
        "notifications_set_enabled", json::parse(args), nullptr,
        shell::Reply::to_function([outcome](bool ok, nlohmann::ordered_json value) {
          outcome->answered = true;
          outcome->ok = ok;
          outcome->value = std::move(value);
        }));
    EXPECT_TRUE(found);
    // No task is run on executor_ here, so a command that deferred its reply to a task would fail
    // this check.
    EXPECT_TRUE(outcome->answered);
    return *outcome;
  }

  rt::ManualClock clock_;
  test::ManualExecutor executor_{clock_};
};

TEST_F(NotifyCommands, SetsTheSwitchAndAnswersNull) {
  Outcome off = call(R"({"enabled":false})");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.value, nullptr);
  EXPECT_FALSE(notify::OS_ENABLED.load());
  EXPECT_EQ(call(R"({"enabled":true})").value, nullptr);
  EXPECT_TRUE(notify::OS_ENABLED.load());
}

TEST_F(NotifyCommands, RefusesAMissingOrNonBooleanValueAndChangesNothing) {
  // Starting from false, a refused call that still switched notifications on would show in the
  // check inside the loop.
  notify::OS_ENABLED.store(false);
  for (const char* args : {R"({})", R"({"enabled":"true"})", R"({"enabled":1})",
                           R"({"enabled":null})", R"({"Enabled":true})"}) {
    SCOPED_TRACE(args);
    Outcome o = call(args);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.value.is_string()) << o.value;
    // The refusal's text names the argument; the last case shows that "Enabled" is not taken for
    // "enabled".
    EXPECT_NE(o.value.get<std::string>().find("enabled"), std::string::npos) << o.value;
    EXPECT_FALSE(notify::OS_ENABLED.load());
  }
}

}  // namespace
}  // namespace mk::commands
