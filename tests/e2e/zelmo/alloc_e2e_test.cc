// The program's allocator is the counting one or the program does not run:
// a preloaded allocator is refused at start with its name, while a preloaded
// library that is no allocator changes nothing.

#include <signal.h>
#include <unistd.h>

#include "e2e/zelmo/zelmo_e2e_fixture.h"

namespace {

using namespace zelmo_e2e;

constexpr char kJemalloc[] = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
constexpr char kNotAnAllocator[] = "/lib/x86_64-linux-gnu/libz.so.1";

TEST(PreloadedAllocator, IsRefusedAtStartWithItsName) {
  ASSERT_EQ(::access(kJemalloc, R_OK), 0)
      << kJemalloc << " is missing: install libjemalloc2 (scripts/setup.sh "
      << "--test does)";
  auto child = zt::ChildProcess::Start(Spec(
      {{"LD_PRELOAD", kJemalloc}, {"PORT", std::to_string(zt::FreePort())}}));
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::optional<int> status = (*child)->WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "zelmo kept running under jemalloc";
  EXPECT_EQ(*status, 1);
  const std::string err = (*child)->Stderr();
  EXPECT_NE(err.find("refusing to start: another allocator is loaded (" +
                     std::string(kJemalloc) + ")"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Server starting on"), std::string::npos) << err;
}

class PreloadedLibrary : public ZelmoTest {
 protected:
  Env ServerEnv() override { return {{"LD_PRELOAD", kNotAnAllocator}}; }
};

// The rules script runs a whole game, and SIGTERM ends the program cleanly.
TEST_F(PreloadedLibrary, ThatIsNoAllocatorPlaysAGameAndStopsCleanly) {
  {
    Client a(port()), b(port());
    const std::string id = TwoSeats(a, b);
    (void)WinAGame(a, b, id);
  }
  ASSERT_EQ(::kill(process().pid(), SIGTERM), 0);
  std::optional<int> status = process().WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << process().Stderr();
}

}  // namespace
