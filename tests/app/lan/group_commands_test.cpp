// The native group binding commands through the real dispatcher: the catalog
// reader and the bind's own checks before the engine is asked.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "native_group/native_group_state.hpp"
#include "support/group/plan_builders.hpp"

namespace {

using app::Json;

class GroupCommands : public ::testing::Test {
 protected:
  GroupCommands() : table_(app::build_command_table()) { app_.states().manage<native_group::NativeGroupState>(); }
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }

  app::App app_;
  app::CommandTable table_;
};

}  // namespace

TEST_F(GroupCommands, BindReadsItsCatalogAndChecksTheSongs) {
  const Json plan = group_test::make_plan(group_test::uniform(2));
  const Json songs = Json(group_test::make_songs(plan, 0));
  const Json item{{"trackId", "song-0"}, {"song", songs[0]}, {"startSeconds", 0}, {"occurrence", 1}};
  struct Case {
    const char* what;
    Json args;
    std::string error;  // the reply's text, or a part of it for argument errors
  };
  Json base{{"code", "room"}, {"queue", plan}, {"songs", songs}, {"generation", 4}};
  auto with = [&](const char* key, Json value) {
    Json out = base;
    out[key] = std::move(value);
    return out;
  };
  // The program has no engine here: a bind whose arguments and songs are
  // sound gets as far as asking it.
  const std::string asked = "native audio driver unavailable";
  const std::vector<Case> cases = {
      {"no catalog", base, asked},
      {"a null catalog", with("catalog", nullptr), asked},
      {"an empty catalog", with("catalog", Json::array()), asked},
      {"an item as an object", with("catalog", Json::array({item})), asked},
      {"an item as four values", with("catalog", Json::array({Json{"song-0", songs[0], 0, 1}})), asked},
      {"an item of three values", with("catalog", Json::array({Json{"song-0", songs[0], 0}})), "invalid length 3"},
      {"a catalog that is not a list", with("catalog", "x"), "invalid type"},
      {"an item that is a number", with("catalog", Json::array({5})), "invalid type"},
      {"songs of another plan",
       with("songs", Json(group_test::make_songs(group_test::make_plan(group_test::uniform(2), true, "x"), 0))),
       "group resources do not match the accepted plan"},
      {"a negative generation", with("generation", -1), "generation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = call("native_group_bind", c.args);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.error();
  }
  // Nothing is bound, so unbinding only starts a new generation.
  auto unbound = call("native_group_unbind");
  ASSERT_TRUE(unbound) << unbound.error();
  EXPECT_TRUE(unbound->is_null());
}
