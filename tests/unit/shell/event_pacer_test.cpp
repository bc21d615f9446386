// How a steady stream of events reaches one window: paced while shown, held while hidden.
#include "shell/event_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mk::shell {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

// The larger level of the two wins, as for sound levels.
void keep_loudest(ordered_json& waiting, const ordered_json& next) {
  // Passed as the merge: when an event arrives while another waits, the waiting one keeps the
  // larger mic level, so a short loud level is not lost.
  waiting["mic"] = std::max(waiting["mic"].get<double>(), next["mic"].get<double>());
}

// Each step does one of three things: offers an event, takes what is due, or reports the window
// shown again.
enum class Do { Offer, Take, Show };

struct Step {
  int at_ms;
  Do what;
  // Whether the window is shown at this step; every Show step passes true.
  bool shown;
  double mic;   // the level offered
  double sent;  // the level sent, or -1 for nothing
};

TEST(EventPacer, PacesWhileShownAndHoldsTheLatestWhileHidden) {
  struct Row {
    const char* name;
    bool merge;
    std::vector<Step> steps;
  };
  // Every row uses a 100 ms interval. In the late-take row, the take at 180 sends, and the
  // interval restarts there, so the offer at 200 waits until 280.
  const Row rows[] = {
      {"the first goes at once, the next waits for the interval",
       true,
       {{0, Do::Offer, true, 0.1, 0.1},
        {40, Do::Offer, true, 0.2, -1},
        {99, Do::Take, true, 0, -1},
        {100, Do::Take, true, 0, 0.2},
        {100, Do::Take, true, 0, -1}}},
      {"what waits is folded: a short loud level is not lost",
       true,
       {{0, Do::Offer, true, 0.1, 0.1},
        {30, Do::Offer, true, 0.9, -1},
        {60, Do::Offer, true, 0.0, -1},
        {100, Do::Take, true, 0, 0.9}}},
      {"without a merge the latest wins",
       false,
       {{0, Do::Offer, true, 0.1, 0.1},
        {30, Do::Offer, true, 0.9, -1},
        {60, Do::Offer, true, 0.3, -1},
        {100, Do::Take, true, 0, 0.3}}},
      {"one that comes after the interval goes at once",
       true,
       {{0, Do::Offer, true, 0.1, 0.1}, {150, Do::Offer, true, 0.4, 0.4}}},
      {"a late take counts the interval from when it went",
       true,
       {{0, Do::Offer, true, 0.1, 0.1},
        {50, Do::Offer, true, 0.2, -1},
        {180, Do::Take, true, 0, 0.2},
        {200, Do::Offer, true, 0.3, -1},
        {280, Do::Take, true, 0, 0.3}}},
      {"hidden: nothing goes and only the latest is kept",
       true,
       {{0, Do::Offer, false, 0.9, -1},
        {50, Do::Offer, false, 0.1, -1},
        {500, Do::Take, false, 0, -1},
        {600, Do::Show, true, 0, 0.1}}},
      {"shown again: the waiting one goes at once, then the pace resumes",
       true,
       {{0, Do::Offer, true, 0.1, 0.1},
        {20, Do::Offer, false, 0.5, -1},
        {30, Do::Show, true, 0, 0.5},
        {60, Do::Offer, true, 0.2, -1},
        {130, Do::Take, true, 0, 0.2}}},
      {"shown with nothing waiting sends nothing",
       true,
       {{0, Do::Offer, true, 0.1, 0.1}, {500, Do::Show, true, 0, -1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventPacer pacer(EventPacing{.interval = milliseconds(100),
                                 .merge = row.merge ? EventPacing::Merge(keep_loudest) : nullptr});
    const EventPacer::TimePoint start{std::chrono::hours(1)};
    for (const Step& step : row.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      // Steps are millisecond offsets from a fixed start an hour after the TimePoint's zero.
      const auto now = start + milliseconds(step.at_ms);
      std::optional<ordered_json> sent;
      switch (step.what) {
        case Do::Offer:
          sent = pacer.offer(ordered_json{{"mic", step.mic}}, step.shown, now);
          break;
        case Do::Take:
          sent = pacer.take(step.shown, now);
          break;
        case Do::Show:
          sent = pacer.shown(now);
          break;
      }
      if (step.sent < 0) {
        // dump runs only when the check fails, which is exactly when sent holds a value.
        EXPECT_FALSE(sent.has_value()) << sent->dump();
      } else {
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ((*sent)["mic"].get<double>(), step.sent);
      }
    }
  }
}

TEST(EventPacer, SaysWhenTheWaitingOneIsDue) {
  EventPacer pacer(EventPacing{.interval = milliseconds(100), .merge = keep_loudest});
  const EventPacer::TimePoint t0{std::chrono::hours(1)};
  EXPECT_FALSE(pacer.due(true).has_value()) << "nothing waits";
  ASSERT_TRUE(pacer.offer(ordered_json{{"mic", 0.1}}, true, t0).has_value());
  EXPECT_FALSE(pacer.due(true).has_value()) << "it went at once";
  EXPECT_FALSE(pacer.offer(ordered_json{{"mic", 0.2}}, true, t0 + milliseconds(10)).has_value());
  // Offered 10 ms after a send at 0, it is due at 100 ms, counted from that send.
  EXPECT_EQ(pacer.due(true), t0 + milliseconds(100));
  // While the window is hidden, nothing is ever due.
  EXPECT_FALSE(pacer.due(false).has_value()) << "never while hidden";
}

}  // namespace
}  // namespace mk::shell
