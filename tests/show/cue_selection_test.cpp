// Which cues the timeline sends as playback moves, case by case: each case
// arms a list of cues, then moves playback step by step and says which cues
// go out at each step (a "*" for the pass-start cues) and, where it matters,
// when the timeline looks again.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "show/cue_selection.hpp"

namespace {

using midi::CueCursor;
using midi::PlaybackView;

struct Cue {
  std::string name;
  double at;
};

// Runs the timeline's decisions the way its worker does: sends what a step
// says, moves the cursor past the sent cues, and asks again at once when the
// step says so.
class Timeline {
 public:
  // times_ runs parallel to cues_, so an index chosen from the times also finds the name. It has
  // to be filled before the cursor is armed, since arming reads it together with the view to
  // settle which cues already lie behind.
  Timeline(std::vector<Cue> cues, const PlaybackView& view) : cues_(std::move(cues)) {
    for (const auto& cue : cues_) times_.push_back(cue.at);
    cursor_ = midi::arm_cursor(times_, view);
  }
  std::vector<std::string> step(const PlaybackView& view) {
    std::vector<std::string> sent;
    // One decision carries at most one set of pass-start cues, placed before its timed cues, so a
    // step across a wrap takes several rounds. The cap of 8 ends the step even if the answer keeps
    // asking for another look at once.
    for (int round = 0; round < 8; ++round) {
      const midi::CueStep decided = midi::select_cues(times_, view, cursor_);
      // The decided cursor is taken over before sending, because after a seek or a wrap its next
      // may lie further back than before. timed_end is exclusive: with next at 1 and timed_end at
      // 3, cues 1 and 2 go out.
      cursor_ = decided.cursor;
      if (decided.pass_cues) sent.push_back("*");
      for (std::size_t i = cursor_.next; i < decided.timed_end; ++i) sent.push_back(cues_[i].name);
      cursor_.next = decided.timed_end;
      look_again_ = decided.look_again_at_ms;
      // A look due exactly now still gets another round; one in the future, or none, ends the
      // step.
      if (!look_again_ || *look_again_ > view.now_ms) break;
    }
    return sent;
  }
  std::optional<double> look_again() const { return look_again_; }

 private:
  std::vector<Cue> cues_;
  std::vector<double> times_;
  CueCursor cursor_;
  std::optional<double> look_again_;
};

using Names = std::vector<std::string>;

// Playback as a test moves it: the heard position equals the rendered one
// unless a step says otherwise.
struct Playback {
  PlaybackView view;
  Playback& at(double seconds) {
    // Sets both positions, so a heard() that should differ has to come after at() or seek() in a
    // chain.
    view.rendered_sec = view.heard_sec = seconds;
    return *this;
  }
  Playback& heard(double seconds) {
    view.heard_sec = seconds;
    return *this;
  }
  Playback& start() {
    view.playing = true;
    // Counted besides playing, because a pause and a start can fall between two steps, and playing
    // alone would then look unchanged.
    ++view.starts;
    return *this;
  }
  Playback& pause() {
    view.playing = false;
    return *this;
  }
  Playback& seek(double seconds) {
    // The count is what marks a jump: at() alone moves the position without it, as ordinary
    // progress does.
    ++view.seeks;
    return at(seconds);
  }
  Playback& clock(double ms) {
    view.now_ms = ms;
    return *this;
  }
};

struct Step {
  std::function<void(Playback&)> move;
  Names sent;
};

struct Case {
  std::string what;
  std::vector<Cue> cues;
  // Applied before the timeline exists, so it settles the position, the loop and whether playback
  // runs at the moment of arming.
  std::function<void(Playback&)> before_arming;
  std::vector<Step> steps;
};

template <std::size_t N>
void run(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    Playback playback;
    c.before_arming(playback);
    Timeline timeline(c.cues, playback.view);
    int index = 0;
    for (const auto& step : c.steps) {
      step.move(playback);
      EXPECT_EQ(timeline.step(playback.view), step.sent) << c.what << ", step " << index;
      ++index;
    }
  }
}

TEST(CueSelection, CuesGoOutAsTheHeardPositionPassesThem) {
  const Case cases[] = {
      {"a cue counts as reached 1 ms early",
       {{"ten", 10.0}},
       [](Playback& p) { p.at(0); },
       {{[](Playback& p) { p.start().at(9.9985); }, {"*"}}, {[](Playback& p) { p.at(9.999); }, {"ten"}}}},
      {"equal times keep their order; later ones wait",
       {{"a", 2.0}, {"b", 2.0}, {"c", 5.0}},
       [](Playback& p) { p.at(0); },
       {{[](Playback& p) { p.start().at(1.0); }, {"*"}},
        {[](Playback& p) { p.at(2.5); }, {"a", "b"}},
        {[](Playback& p) { p.at(4.0); }, {}},
        {[](Playback& p) { p.at(6.0); }, {"c"}}}},
      {"nothing goes out while stopped, and a start sends the pass-start cues first",
       {{"one", 1.0}, {"three", 3.0}},
       [](Playback& p) { p.at(0.5); },
       {{[](Playback& p) { p.at(2.0); }, {}},
        {[](Playback& p) { p.start(); }, {"*", "one"}},
        {[](Playback& p) { p.at(3.5); }, {"three"}}}},
      {"armed while stopped at 30 s: 29.9 s lies behind, 29.9995 s is kept",
       {{"early", 29.9}, {"kept", 29.9995}, {"later", 31.0}},
       [](Playback& p) { p.at(30.0); },
       {{[](Playback& p) { p.start(); }, {"*", "kept"}}, {[](Playback& p) { p.at(31.0); }, {"later"}}}},
      {"armed while playing: no pass-start cues until the next start",
       {{"kept", 29.9995}, {"later", 31.0}},
       [](Playback& p) { p.at(30.0).start(); },
       {{[](Playback& p) { p.at(31.0); }, {"kept", "later"}},
        {[](Playback& p) { p.pause(); }, {}},
        {[](Playback& p) { p.start(); }, {"*"}}}},
      {"a seek back makes the cues from the new position go out again",
       {{"twenty", 20.0}, {"thirty", 30.0}, {"fifty", 50.0}},
       [](Playback& p) { p.at(0); },
       {{[](Playback& p) { p.start().at(50.5); }, {"*", "twenty", "thirty", "fifty"}},
        {[](Playback& p) { p.seek(19.9995); }, {"twenty"}},
        {[](Playback& p) { p.at(31.0); }, {"thirty"}}}},
      {"a seek forward passes over the cues in between",
       {{"ten", 10.0}, {"twenty", 20.0}, {"thirty", 30.0}},
       [](Playback& p) { p.at(0); },
       {{[](Playback& p) { p.start().seek(25.0); }, {"*"}}, {[](Playback& p) { p.at(30.0); }, {"thirty"}}}},
      {"pause and resume: pass-start cues again, timed cues go on where they stopped",
       {{"two", 2.0}, {"five", 5.0}},
       [](Playback& p) { p.at(0); },
       {{[](Playback& p) { p.start().at(2.5); }, {"*", "two"}},
        {[](Playback& p) { p.pause().at(6.0); }, {}},
        {[](Playback& p) { p.at(2.5).start(); }, {"*"}},
        {[](Playback& p) { p.at(5.5); }, {"five"}}}},
      {"a scheduled start: nothing before the moment it is heard",
       {{"zero", 0.0}},
       [](Playback& p) { p.clock(1'000); },
       {{[](Playback& p) { p.view.audible_at_ms = 1'500; p.start(); }, {}},
        {[](Playback& p) { p.clock(1'499.9); }, {}},
        {[](Playback& p) { p.clock(1'500); }, {"*", "zero"}}}},
  };
  run(cases);
}

// Positions keep growing through the passes instead of jumping back. With the loop from 8 to 16 a
// pass lasts 8 s, so 20.5 is heard as 12.5 in the second pass and 24.0015 as 8.0015 in the third.
TEST(CueSelection, LoopPassesAreFollowedAsTheyAreHeard) {
  auto looping = [](Playback& p) {
    p.view.loop_start = 8.0;
    p.view.loop_end = 16.0;
    // Playback begins before the loop, so a cue at 4.0 goes out once on the way in and is not
    // repeated by later passes.
    p.at(0);
  };
  // One step may cross a wrap. Going from 0 straight to 20.5 sends the pass-start cues, eight and
  // twelve, then all of them again for the second pass. Cues left over from the ending pass come
  // before the next pass-start cues: at 16.2 the order is fifteen, the pass-start cues, eight.
  const Case cases[] = {
      {"at every wrap the cues from the loop start go out again, with the pass-start cues",
       {{"four", 4.0}, {"eight", 8.0}, {"twelve", 12.0}},
       looping,
       {{[](Playback& p) { p.start().at(8.5); }, {"*", "four", "eight"}},
        {[](Playback& p) { p.at(12.5); }, {"twelve"}},
        // 1.5 ms into the second pass: the cue at the loop start is already due.
        {[](Playback& p) { p.at(16.0015); }, {"*", "eight"}},
        {[](Playback& p) { p.at(20.5); }, {"twelve"}},
        {[](Playback& p) { p.at(24.0015); }, {"*", "eight"}}}},
      {"a wrap heard before the last cues of the pass were sent sends them first",
       {{"eight", 8.0}, {"fifteen", 15.9}},
       looping,
       {{[](Playback& p) { p.start().at(8.5); }, {"*", "eight"}},
        {[](Playback& p) { p.at(16.2); }, {"fifteen", "*", "eight"}}}},
      {"the rendered position passing the loop end is not yet the wrap",
       {{"eight", 8.0}, {"fifteen", 15.9}},
       looping,
       {{[](Playback& p) { p.start().at(15.0); }, {"*", "eight"}},
        // Counted by the engine as a pass when the render crossed the end;
        // the speakers still play 15.95 s.
        {[](Playback& p) { p.at(16.01).heard(15.95); }, {"fifteen"}},
        {[](Playback& p) { p.heard(16.0); }, {"*", "eight"}}}},
      {"a cue at the loop end or after it is never heard while the loop holds; one just before it is",
       {{"eight", 8.0}, {"last", 15.9995}, {"end", 16.0}, {"after", 17.0}},
       looping,
       {{[](Playback& p) { p.start().at(15.9); }, {"*", "eight"}},
        // 0.5 ms before the wrap: within 1 ms of the end, but the end is the
        // loop start of the next pass.
        {[](Playback& p) { p.at(15.9995); }, {"last"}},
        {[](Playback& p) { p.at(16.0015); }, {"*", "eight"}},
        {[](Playback& p) { p.at(23.9995); }, {"last"}},
        {[](Playback& p) { p.at(24.0015); }, {"*", "eight"}}}},
      {"a seek inside a loop goes on from the seek target",
       {{"eight", 8.0}, {"twelve", 12.0}},
       looping,
       {{[](Playback& p) { p.start().at(20.5); }, {"*", "eight", "twelve", "*", "eight", "twelve"}},
        {[](Playback& p) { p.seek(10.0); }, {}},
        {[](Playback& p) { p.at(12.0); }, {"twelve"}}}},
  };
  run(cases);
}

TEST(CueSelection, CuesFollowTheSoundNotTheRenderedPosition) {
  Playback p;
  Timeline timeline({{"ten", 10.0}}, p.at(9.0).view);
  EXPECT_EQ(timeline.step(p.start().view), (Names{"*"}));
  // The output has been given 10.02 s; 30 ms of it are still on their way
  // to the speakers.
  p.clock(100).at(10.02).heard(9.99);
  // Rendering has passed 10.0, but 9.99 is heard, short of the 9.999 mark.
  EXPECT_EQ(timeline.step(p.view), Names{});
  ASSERT_TRUE(timeline.look_again());
  EXPECT_NEAR(*timeline.look_again(), 109.0, 1e-9);  // 9 ms until 9.999 s is heard
  p.clock(109).heard(9.999);
  EXPECT_EQ(timeline.step(p.view), (Names{"ten"}));

  // A start is heard a moment after it is rendered: so are its cues.
  EXPECT_EQ(timeline.step(p.pause().seek(5.0).heard(4.97).start().view), Names{});
  // The seek target was 5.0 while 4.97 was still heard, so the pass-start cues wait until the
  // heard position is within 1 ms of the target.
  EXPECT_EQ(timeline.step(p.heard(4.999).view), (Names{"*"}));
}

TEST(CueSelection, TheTimelineLooksAgainWhenTheNextThingIsDue) {
  struct Row {
    std::string what;
    std::function<void(Playback&)> set;
    std::optional<double> look_again_at;
  };
  // The cue at 2.0 is due at 1.999, so from 1.0 there are 0.999 s to go: 999 ms at rate 1, and
  // 1,998 ms at 0.0005 s heard per ms. The loop end has no such margin: 1.5 is a full 500 ms away.
  const Row rows[] = {
      {"the next cue, at rate 1", [](Playback& p) { p.at(1.0); }, 1'000.0 + 999.0},
      {"the next cue, at rate 0.5", [](Playback& p) { p.at(1.0).view.heard_sec_per_ms = 0.0005; }, 1'000.0 + 1'998.0},
      {"the loop end comes before the next cue",
       [](Playback& p) {
         p.view.loop_start = 0.5;
         p.view.loop_end = 1.5;
         p.at(1.0);
       },
       1'000.0 + 500.0},
      {"just after a jump the heard position is only estimated",
       [](Playback& p) {
         p.at(1.0);
         p.view.heard_settled = false;
       },
       1'000.0 + midi::kUnsettledLookMs},
      {"stopped: only a change of playback", [](Playback& p) { p.at(1.0).pause(); }, std::nullopt},
      {"a scheduled start: when it is heard",
       [](Playback& p) {
         p.at(1.0);
         p.view.audible_at_ms = 1'250.0;
       },
       1'250.0},
      {"nothing left", [](Playback& p) { p.at(2.5); }, std::nullopt},
  };
  for (const auto& row : rows) {
    Playback p;
    // A clock that does not start at zero shows that the answers are moments on it and not delays.
    p.clock(1'000);
    Timeline timeline({{"two", 2.0}}, p.at(0).view);
    p.start();
    row.set(p);
    (void)timeline.step(p.view);
    EXPECT_EQ(timeline.look_again(), row.look_again_at) << row.what;
  }
}

}  // namespace
