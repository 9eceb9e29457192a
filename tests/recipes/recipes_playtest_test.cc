// A sample of the play-test sweep of bench/recipes: each recipe on one rank
// over the standard rules and on another over a stack of three other
// recipes plays 200 games "ok", and the comparison names its effect; ten
// layers play as well.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "recipes/recipe_sweep.h"

namespace zelmo::recipes {
namespace {

struct SampleCase {
  const char* recipe;
  const char* rank;
  bool stacked;
};

// googletest finds this function through the namespace of SampleCase and prints a row as, say,
// "wild ace stacked" instead of its raw bytes.
void PrintTo(const SampleCase& c, std::ostream* os) {
  *os << c.recipe << " " << c.rank << (c.stacked ? " stacked" : "");
}

// Turns a recipe id into its position in the catalogue, which is what sweep::Run takes. An unknown
// id fails the test but still returns 0, so the run goes on with the first recipe.
size_t IndexOf(std::string_view id) {
  const auto& all = Catalogue();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].id == id) return i;
  ADD_FAILURE() << "no recipe " << id;
  return 0;
}

class Sweep : public testing::TestWithParam<SampleCase> {};

TEST_P(Sweep, PlaysOkAndShowsItsEffect) {
  const SampleCase& c = GetParam();
  Result<sweep::Figures> f =
      sweep::Run(IndexOf(c.recipe), c.rank, c.stacked, 200, 20270102);
  // Stops here on an error, since f is dereferenced below.
  ASSERT_TRUE(f.ok()) << f.error().message();
  const auto& r = f->report;
  SCOPED_TRACE(r.summary);
  EXPECT_EQ(r.verdict, "ok");
  EXPECT_EQ(r.games, 200);
  EXPECT_EQ(r.stalled, 0);
  // A recipe without any effect could also play 200 games well, so its effect is checked on its
  // own.
  EXPECT_TRUE(f->shown);
}

// The eight rows that are not stacked use each of the eight card values once.
INSTANTIATE_TEST_SUITE_P(
    Sample, Sweep,
    testing::Values(SampleCase{"extra-turn", "king", false},
                    SampleCase{"extra-turn", "under", true},
                    SampleCase{"skip-next", "9", false},
                    SampleCase{"skip-next", "upper", true},
                    SampleCase{"reverse", "10", false},
                    SampleCase{"reverse", "8", true},
                    SampleCase{"next-draws", "under", false},
                    SampleCase{"next-draws", "king", true},
                    SampleCase{"wild", "8", false},
                    SampleCase{"wild", "ace", true},
                    SampleCase{"no-finish-on", "ace", false},
                    SampleCase{"no-finish-on", "7", true},
                    SampleCase{"discard-extra", "7", false},
                    SampleCase{"discard-extra", "king", true},
                    SampleCase{"ask-direction", "upper", false},
                    SampleCase{"ask-direction", "8", true}));

// The rows above are registered under the prefix "Sample/", so this plain test can share the suite
// name.
TEST(Sweep, TenLayersPlayOk) {
  Result<Applied> a = ApplyInOrder("", sweep::TenLayers());
  ASSERT_TRUE(a.ok());
  playtest::PlaytestRequest req;
  req.script = a->script;
  req.games = 100;
  req.seed = 5;
  playtest::PlaytestSettings settings;
  settings.wall = std::chrono::seconds(60);
  auto r = playtest::RunPlaytest(req, settings);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->verdict, "ok") << r->summary;
  EXPECT_EQ(r->games, 100);
}

}  // namespace
}  // namespace zelmo::recipes
