#include "redis/redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace redis {
namespace {

TEST(Sha1Hex, KnownDigests) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Script("return 1").sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

// A loopback port that is bound but not listening refuses connections at once.
class RefusingPort : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    opts_.host = "127.0.0.1";
    opts_.port = ntohs(a.sin_port);
  }
  void TearDown() override { ::close(fd_); }
  int fd_ = -1;
  Options opts_;
};

TEST_F(RefusingPort, DialFailureIsAnIOError) {
  Client c(opts_);
  for (int i = 0; i < 3; ++i) {  // the failed dial does not use up a pool slot
    auto r = c.Do(base::Ctx::Background(), {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsUnavailable());
    EXPECT_TRUE(r.error().message.starts_with("dial tcp " + Addr(opts_) + ": "))
        << r.error().message;
  }
}

TEST_F(RefusingPort, CancelledAndClosedFailBeforeDialling) {
  Client c(opts_);
  auto ctx = base::Ctx::WithCancel();
  ctx.Cancel();
  auto r = c.Do(ctx, {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_TRUE(r.error().IsUnavailable());

  ASSERT_TRUE(c.Close());
  ASSERT_TRUE(c.Close());
  r = c.Do(base::Ctx::Background(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "redis: client is closed");
}

TEST(NilError, MessageAndCode) {
  EXPECT_EQ(NilError().message, "redis: nil");
  EXPECT_TRUE(NilError().IsNotFound());
}

}  // namespace
}  // namespace redis
