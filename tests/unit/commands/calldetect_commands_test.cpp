// The call detector's commands that need no window, through the dispatcher: their answers, the
// dispatcher's argument errors, and the refusal while no detector is registered. The window
// commands are exercised under Xvfb in tests/integration/callprompt.
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calldetect/calldetect.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "rt/clock.hpp"
#include "unit/app/manual_executor.hpp"

namespace mk::commands {
namespace {

using nlohmann::json;

// What one dispatch left behind: whether the reply was called at all, its success flag, and the
// value. A test that never got an answer still returns one of these, with `answered` false and the
// rest at their defaults.
struct Outcome {
  bool answered = false;
  bool ok = false;
  json value;
};

// Each test dispatches through the real command table. `handle_` is what the call detector slot of
// the injector yields, so a test sets it to null to run the commands with no detector registered.
class CalldetectCommandsTest : public ::testing::Test {
 protected:
  // `clock_` is declared before `executor_`, so it is already constructed when the executor is
  // handed it here.
  CalldetectCommandsTest() : executor_(clock_) {}

  // A new Dispatcher is built over every row for each call. The app state slot yields null, and
  // the detector slot reads `handle_` through `this` when it is invoked, so a change made to
  // `handle_` before the call takes effect.
  Outcome call(std::string_view name, json args) {
    const Injector injector{.app_state = [](shell::Application*) { return nullptr; },
                            .call_detector = [this](shell::Application*) { return handle_; }};
    Dispatcher dispatcher(all_rows(), injector, executor_);
    // The callback holds its own reference to the record, so the record stays alive as long as the
    // reply does, even past this frame.
    auto outcome = std::make_shared<Outcome>();
    shell::Reply reply = shell::Reply::to_function([outcome](bool ok, nlohmann::ordered_json v) {
      outcome->answered = true;
      outcome->ok = ok;
      // The ordered tree is dumped and parsed back into a plain `json`. The tests can then compare
      // it with plain literals and `nullptr`, although key order is not kept.
      outcome->value = json::parse(v.dump());
    });
    // `true` means the dispatcher took the name. The answer itself may come only from work it
    // queued, which `run_blocking` then drives before `answered` is checked.
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), nullptr, reply)) << name;
    executor_.run_blocking();
    EXPECT_TRUE(outcome->answered) << name;
    return *outcome;
  }

  rt::ManualClock clock_;
  test::ManualExecutor executor_;
  std::shared_ptr<calldetect::CallDetectorHandle> handle_ =
      std::make_shared<calldetect::CallDetectorHandle>();
};

// A complete config with all three keys; the refusal test below drops `ignored_apps` from an
// otherwise similar object.
const json kConfig = {{"enabled", true}, {"auto_record", false}, {"ignored_apps", {"zoom"}}};

// Each row is a command that only passes something on, so success with a null value is all the
// page gets back.
TEST_F(CalldetectCommandsTest, TheSendingCommandsAnswerNull) {
  struct Row {
    const char* name;
    json args;
  };
  const Row rows[] = {
      {"calldetect_prompt_shown", {{"callId", "call-1"}}},
      {"calldetect_dismiss", {{"callId", "call-1"}, {"ignoreApp", true}}},
      // Not the active call: still null (the loop drops it).
      {"calldetect_dismiss", {{"callId", "no-such-call"}, {"ignoreApp", false}}},
      {"calldetect_set_config", {{"config", kConfig}}},
      {"calldetect_set_config",
       {{"config", {{"enabled", false}, {"auto_record", true}, {"ignored_apps", json::array()}}}}},
      // Keys the command does not read are ignored.
      {"calldetect_prompt_shown", {{"callId", "call-2"}, {"extra", 1}}},
      {"calldetect_get_pending", json::object()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args.dump());
    Outcome o = call(row.name, row.args);
    EXPECT_TRUE(o.ok) << o.value;
    EXPECT_EQ(o.value, nullptr);
  }
}

// A missing key, a wrong type, or a missing field inside `config` is caught while the arguments
// are read. The reply is then a failure whose value is a plain string naming the key and the
// command.
TEST_F(CalldetectCommandsTest, ArgumentErrorsComeFromTheDispatcher) {
  struct Row {
    const char* name;
    json args;
    std::string refusal;
  };
  const Row rows[] = {
      {"calldetect_set_config",
       {{"config", {{"enabled", true}, {"auto_record", false}}}},
       "invalid args `config` for command `calldetect_set_config`: missing field `ignored_apps`"},
      {"calldetect_set_config", json::object(),
       "invalid args `config` for command `calldetect_set_config`: command "
       "calldetect_set_config missing required key config"},
      {"calldetect_dismiss",
       {{"callId", "call-1"}},
       "invalid args `ignoreApp` for command `calldetect_dismiss`: command calldetect_dismiss "
       "missing required key ignoreApp"},
      {"calldetect_dismiss",
       {{"callId", 7}, {"ignoreApp", false}},
       "invalid args `callId` for command `calldetect_dismiss`: invalid type: integer `7`, "
       "expected a string"},
      {"calldetect_prompt_shown", json::object(),
       "invalid args `callId` for command `calldetect_prompt_shown`: command "
       "calldetect_prompt_shown missing required key callId"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args.dump());
    Outcome o = call(row.name, row.args);
    EXPECT_FALSE(o.ok);
    ASSERT_TRUE(o.value.is_string()) << o.value;
    // The reader may add where it stopped; the key's message is what the page shows.
    EXPECT_TRUE(o.value.get<std::string>().starts_with(row.refusal)) << o.value;
  }
}

// The trigger reads its arguments first. Valid ones reach an Internal error object with kind and
// message; a wrong type or a missing key gets the string refusal instead.
TEST_F(CalldetectCommandsTest, TheDebugTriggerIsRefusedAfterItsArguments) {
  Outcome o = call("calldetect_debug_trigger", {{"ended", true}, {"auto", false}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value["kind"], "Internal");
  EXPECT_EQ(o.value["message"], "debug builds only");
  Outcome bad = call("calldetect_debug_trigger", {{"ended", "yes"}});
  EXPECT_TRUE(bad.value.is_string()) << bad.value;
  EXPECT_TRUE(bad.value.get<std::string>().starts_with(
      "invalid args `ended` for command `calldetect_debug_trigger`"))
      << bad.value;
  // Without its arguments it never reaches the refusal.
  Outcome missing = call("calldetect_debug_trigger", json::object());
  // With no extra reader detail this message is exact, so the whole string is compared.
  EXPECT_EQ(missing.value,
            "invalid args `ended` for command `calldetect_debug_trigger`: command "
            "calldetect_debug_trigger missing required key ended");
}

// Each of these four commands reads the detector handle and, with none present, gets the same
// string naming the `handle` field and the command.
TEST_F(CalldetectCommandsTest, WithoutADetectorTheHandleIsRefused) {
  handle_ = nullptr;
  for (const char* name : {"calldetect_get_pending", "calldetect_prompt_shown",
                           "calldetect_dismiss", "calldetect_set_config"}) {
    SCOPED_TRACE(name);
    // One object carries the keys of every command, so argument reading passes for each of them
    // and only the missing handle can refuse the call.
    Outcome o = call(name, {{"callId", "c"}, {"ignoreApp", false}, {"config", kConfig}});
    EXPECT_EQ(o.value, std::string("state not managed for field `handle` on command `") + name +
                           "`. You must call `.manage()` before using this command");
  }
}

}  // namespace
}  // namespace mk::commands
