/*
 * Drives a ViewState through short scripts of key commands and arriving alerts, then checks the
 * position and modes it reports. The table cases share one loop, which keeps the row count itself
 * and hands it to the view with each step, because the view's calls take that count as an
 * argument. Positions count from the newest row, so an arrival moves a held view one further from
 * zero. The plain tests at the end cover what the tables leave out: the offset within the details,
 * the help, and the return value of apply.
 */
#include "display/view_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalen::display {
namespace {

// One thing that happens to the view: a key's command, or an alert arriving.
struct Step {
  Command command = Command::None;
  // When this is true the loop takes the arrival branch and does not read command.
  bool arrival = false;
};
// The braces fill Step by position, so command has to stay its first member.
Step key(Command c) { return {c, false}; }
Step arrival() { return {Command::None, true}; }

// The cases fill these members by position. The last three are all bool, so changing their order
// would still compile and silently swap the expectations.
struct ViewCase {
  // Also becomes the test's name in GoogleTest, so it has to be unique within its suite and hold
  // only letters, digits and underscores.
  const char* description;
  std::size_t rows_at_start;
  // Must not be below rows_at_start: each arrival clamps the count to it, so a smaller value would
  // shrink the list.
  std::size_t capacity;
  std::vector<Step> steps;
  // Index of the row at the top of the screen, where 0 is the newest.
  std::size_t top;
  bool paused;
  // Arrivals counted during a pause. It stays 0 when rows are held only by scrolling or by open
  // details.
  std::size_t new_rows;
  // Not the same as top being above 0: arrivals can push top up under a pause or open details
  // while this stays false.
  bool scrolled;
  bool details;
  // True in the tables exactly when paused, scrolled and details are all false.
  bool live;
};

// Empty because the state lives in the test body. The three instantiations run as Pause/View,
// Scroll/View and Details/View, so a failure names its group and its case.
class View : public ::testing::TestWithParam<ViewCase> {};

// Three rows on screen, twenty lines of details of which six are on screen.
TEST_P(View, FollowsTheSteps) {
  const ViewCase& c = GetParam();
  ViewState view;
  // Kept in step with the arrivals here, since both row_added and apply are given the current
  // count.
  std::size_t rows = c.rows_at_start;
  for (const Step& step : c.steps) {
    if (step.arrival) {
      // A full list gains one row and loses one, so its count stays put: at capacity 3, min(3 + 1,
      // 3) is 3.
      rows = std::min(rows + 1, c.capacity);
      // The count passed is the one after the addition. It limits how far a held position can
      // move: with 3 rows, top ends at 2 at most.
      view.row_added(rows);
    } else {
      view.apply(step.command, rows, 3, 20, 6);
    }
  }
  // Only the state after the last step is checked. EXPECT rather than ASSERT lets one failing case
  // report all of its wrong values together.
  EXPECT_EQ(view.top(), c.top);
  EXPECT_EQ(view.paused(), c.paused);
  EXPECT_EQ(view.new_rows(), c.new_rows);
  EXPECT_EQ(view.scrolled(), c.scrolled);
  EXPECT_EQ(view.details(), c.details);
  EXPECT_EQ(view.live(), c.live);
}

// While paused, each arrival raises both top and new_rows, so the same rows stay on screen: two
// arrivals give 2 and 2. Leaving the pause, by TogglePause or by Newest, sets both back to 0. In
// the full list the two part ways: with 3 rows, four arrivals take top through 1 and 2, where it
// stays at the last index, while new_rows goes on to 4.
INSTANTIATE_TEST_SUITE_P(
    Pause, View,
    ::testing::Values(
        ViewCase{
            "LiveFollowsArrivals", 5, 100, {arrival(), arrival()}, 0, false, 0, false, false, true},
        ViewCase{"PauseHoldsTheRowsAndCounts",
                 5,
                 100,
                 {key(Command::TogglePause), arrival(), arrival()},
                 2,
                 true,
                 2,
                 false,
                 false,
                 false},
        ViewCase{"ResumeShowsTheNewest",
                 5,
                 100,
                 {key(Command::TogglePause), arrival(), key(Command::TogglePause)},
                 0,
                 false,
                 0,
                 false,
                 false,
                 true},
        ViewCase{"HomeResumesToo",
                 5,
                 100,
                 {key(Command::TogglePause), arrival(), key(Command::Newest)},
                 0,
                 false,
                 0,
                 false,
                 false,
                 true},
        // A full list drops its oldest: once the held rows are gone the oldest is on top.
        ViewCase{"PausedRowsPushedOutOfAFullList",
                 3,
                 3,
                 {key(Command::TogglePause), arrival(), arrival(), arrival(), arrival()},
                 2,
                 true,
                 4,
                 false,
                 false,
                 false}),
    [](const auto& info) { return std::string(info.param.description); });

// Older and PageOlder go on until the oldest row is on top, but Oldest stops once the last screen
// is full. With 10 rows, four pages give 3, 6, 9 and 9, while Oldest gives 10 - 3 = 7. With 2 rows
// Oldest stays at 0 and the view remains live. In ScrolledViewHoldsStill one key gives 1 and two
// arrivals carry it to 3, with new_rows still 0 as nothing is paused. ScrolledWhilePaused reaches
// 2 by one key and one arrival, and counts only the arrival.
INSTANTIATE_TEST_SUITE_P(
    Scroll, View,
    ::testing::Values(ViewCase{"DownThreeTimes",
                               10,
                               100,
                               {key(Command::Older), key(Command::Older), key(Command::Older)},
                               3,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"ScrolledViewHoldsStill",
                               10,
                               100,
                               {key(Command::Older), arrival(), arrival()},
                               3,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"UpBackToTheNewestIsLive",
                               10,
                               100,
                               {key(Command::Older), key(Command::Newer), arrival()},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true},
                      ViewCase{"UpAtTheNewestStaysThere",
                               10,
                               100,
                               {key(Command::Newer)},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true},
                      ViewCase{"DownStopsAtTheOldest",
                               2,
                               100,
                               {key(Command::Older), key(Command::Older), key(Command::Older)},
                               1,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"PageDownIsAScreen",
                               10,
                               100,
                               {key(Command::PageOlder)},
                               3,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"PageDownStopsAtTheOldest",
                               10,
                               100,
                               {key(Command::PageOlder), key(Command::PageOlder),
                                key(Command::PageOlder), key(Command::PageOlder)},
                               9,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"PageUpBack",
                               10,
                               100,
                               {key(Command::PageOlder), key(Command::PageOlder),
                                key(Command::PageNewer)},
                               3,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"EndShowsTheLastScreen",
                               10,
                               100,
                               {key(Command::Oldest)},
                               7,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"EndWithFewerRowsThanAScreen",
                               2,
                               100,
                               {key(Command::Oldest)},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true},
                      ViewCase{"HomeAfterEnd",
                               10,
                               100,
                               {key(Command::Oldest), key(Command::Newest)},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true},
                      ViewCase{"NothingToScroll",
                               0,
                               100,
                               {key(Command::Older), key(Command::Oldest)},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true},
                      ViewCase{"ScrolledWhilePaused",
                               10,
                               100,
                               {key(Command::TogglePause), key(Command::Older), arrival()},
                               2,
                               true,
                               1,
                               true,
                               false,
                               false}),
    [](const auto& info) { return std::string(info.param.description); });

// Open details hold their row as a pause does, yet neither scrolled nor new_rows changes. Closing
// them returns to the newest row unless the user had scrolled before: one Older and one arrival
// then leave top at 2. While they are open, Older moves the details and top stays 0. With no rows
// there is nothing to open, so the toggle leaves the view live.
INSTANTIATE_TEST_SUITE_P(
    Details, View,
    ::testing::Values(ViewCase{"DetailsHoldTheirRow",
                               5,
                               100,
                               {key(Command::ToggleDetails), arrival(), arrival()},
                               2,
                               false,
                               0,
                               false,
                               true,
                               false},
                      ViewCase{
                          "ClosingDetailsGoesBackToLive",
                          5,
                          100,
                          {key(Command::ToggleDetails), arrival(), key(Command::ToggleDetails)},
                          0,
                          false,
                          0,
                          false,
                          false,
                          true},
                      ViewCase{"ClosingDetailsKeepsAScrolledPlace",
                               5,
                               100,
                               {key(Command::Older), key(Command::ToggleDetails), arrival(),
                                key(Command::ToggleDetails)},
                               2,
                               false,
                               0,
                               true,
                               false,
                               false},
                      ViewCase{"DownInDetailsScrollsThemNotTheRows",
                               5,
                               100,
                               {key(Command::ToggleDetails), key(Command::Older)},
                               0,
                               false,
                               0,
                               false,
                               true,
                               false},
                      ViewCase{"NoDetailsWithoutRows",
                               0,
                               100,
                               {key(Command::ToggleDetails)},
                               0,
                               false,
                               0,
                               false,
                               false,
                               true}),
    [](const auto& info) { return std::string(info.param.description); });

// The largest offset is 20 - 6 = 14, which keeps the details' last screen full. A page here is the
// 6 lines of the details, not the 3 rows of the list, so the offset goes from 1 to 7. Unlike
// PageOlder in the list, it does not run on to the last line.
TEST(View, DetailLinesScrollWithinTheirLength) {
  ViewState view;
  view.apply(Command::ToggleDetails, 5, 3, 20, 6);
  view.apply(Command::Older, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 1u);
  view.apply(Command::PageOlder, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 7u);
  view.apply(Command::Oldest, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 14u);  // the last six lines on screen
  view.apply(Command::PageOlder, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 14u);
  view.apply(Command::Newest, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 0u);
  // Details that fit do not move.
  EXPECT_FALSE(view.apply(Command::Older, 5, 3, 4, 6));
  // Reopened, they start at their first line.
  view.apply(Command::Older, 5, 3, 20, 6);
  // The key before this one left the offset at 1, so the 0 found after closing and reopening shows
  // that it was reset.
  view.apply(Command::ToggleDetails, 5, 3, 20, 6);
  view.apply(Command::ToggleDetails, 5, 3, 20, 6);
  EXPECT_EQ(view.details_top(), 0u);
}

// The key that closes the help is used up by that. Were it also carried out, Older would give top
// 1, and TogglePause or ToggleDetails would set its flag.
TEST(View, AnyKeyClosesTheHelpAndDoesNothingElse) {
  for (Command c : {Command::None, Command::Older, Command::TogglePause, Command::ToggleDetails,
                    Command::ToggleHelp, Command::Redraw}) {
    // A fresh view for each command, so that one command's effect cannot hide or cause another's
    // failure.
    ViewState view;
    EXPECT_TRUE(view.apply(Command::ToggleHelp, 5, 3, 20, 6));
    EXPECT_TRUE(view.help());
    // True even for None, because closing the help is itself a change.
    EXPECT_TRUE(view.apply(c, 5, 3, 20, 6));
    EXPECT_FALSE(view.help());
    EXPECT_EQ(view.top(), 0u);
    EXPECT_FALSE(view.paused());
    EXPECT_FALSE(view.details());
  }
}

// The result tells the caller whether the view's state changed. Quit gives false because it leaves
// that state alone, and so does Newer when the newest row is already on top.
TEST(View, ReportsWhetherAnythingChanged) {
  ViewState view;
  EXPECT_FALSE(view.apply(Command::None, 5, 3, 0, 6));
  EXPECT_FALSE(view.apply(Command::Newer, 5, 3, 0, 6));
  EXPECT_FALSE(view.apply(Command::Quit, 5, 3, 0, 6));
  // The three calls above changed nothing, so this one moves top from 0 to 1.
  EXPECT_TRUE(view.apply(Command::Older, 5, 3, 0, 6));
  EXPECT_TRUE(view.apply(Command::TogglePause, 5, 3, 0, 6));
}

}  // namespace
}  // namespace orvalen::display
