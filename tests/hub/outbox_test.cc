// Where a handling's frames go: out at once, or, while the outbox holds a
// run, only when the run's frames are sent, in the order produced.

#include "hub/outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fake_conn.h"
#include "support/stderr_capture.h"

namespace zelmo::hub {
namespace {

using testutil::FakeConn;

TEST(OutboxTest, SendsAtOnceUnlessHoldingARun) {
  auto a = std::make_shared<FakeConn>(1), b = std::make_shared<FakeConn>(2);
  Outbox out;
  std::optional<Status> now = out.Send(a, "1\n", false);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->ok());
  out.Touch("aaaaaaaa");  // nobody asks which tables changed
  EXPECT_EQ(a->Take(), std::vector<std::string>{"1\n"});

  out.Hold();
  EXPECT_FALSE(out.Send(b, "2\n", false).has_value());
  EXPECT_FALSE(out.Send(a, "3\n", false).has_value());
  out.Touch("bbbbbbbb");
  out.Touch("bbbbbbbb");
  EXPECT_TRUE(a->frames.empty());
  EXPECT_TRUE(b->frames.empty());

  Outbox::Run run = out.TakeRun();
  EXPECT_FALSE(out.holding());
  EXPECT_EQ(run.touched, std::set<std::string>{"bbbbbbbb"});
  EXPECT_TRUE(a->frames.empty());  // until the run's release
  run.frames.Send(0);
  EXPECT_EQ(a->Take(), std::vector<std::string>{"3\n"});
  EXPECT_EQ(b->Take(), std::vector<std::string>{"2\n"});
  EXPECT_TRUE(out.TakeRun().touched.empty());  // the next run starts empty
}

// A sent frame's failure is its caller's to see; a held one's is logged at
// the release, where no caller is left, when it was sent with logFailure.
TEST(OutboxTest, FailedSendIsReturnedNowOrLoggedAtTheRelease) {
  auto gone = std::make_shared<FakeConn>(1);
  gone->fail = true;
  Outbox out;
  std::optional<Status> now = out.Send(gone, "x\n", true);
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->ok());
  out.Hold();
  EXPECT_FALSE(out.Send(gone, "y\n", true).has_value());
  EXPECT_FALSE(out.Send(gone, "z\n", false).has_value());
  const std::string log =
      testutil::StderrOf([&] { out.TakeRun().frames.Send(0); });
  EXPECT_EQ(log.find("ws write: "), log.rfind("ws write: ")) << log;
  EXPECT_NE(log.find("ws write: use of closed network connection"),
            std::string::npos)
      << log;
  EXPECT_TRUE(gone->frames.empty());
}

}  // namespace
}  // namespace zelmo::hub
