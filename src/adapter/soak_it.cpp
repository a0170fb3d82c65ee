// Soak: thousands of deliveries against receivers that refuse, reset or fail must not leave
// file descriptors or threads behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "support/http_receiver.h"
#include "support/process.h"
#include "support/smtp_server.h"

namespace adapter {
namespace {

using testsupport::OpenFds;
using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::Threads;

// The receivers run in a child process so that their sockets and threads do not count.
class ReceiverProcess {
 public:
  // Two soak tests count open descriptors and threads before, during and after thousands of
  // deliveries. ReceiverProcess forks a child that hosts four webhook receivers (three with fixed
  // replies and one destroyed right away, leaving its port closed). The child sends the ports back
  // over one pipe and runs until the parent closes the other. The webhook test drives three
  // senders directly, through the client's Submit and through the dispatcher, then compares counts
  // taken after a warm-up round with counts taken after five more rounds. The email test runs
  // against SMTP servers configured to reject or refuse, plus one that no longer listens, and
  // expects every send to fail without leaking.
  ReceiverProcess() {
    // up carries the four ports from child to parent. down stays open in the parent, and its
    // closing is the child's signal to exit.
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      // The child must close its own write end of down; otherwise its read would never see EOF.
      close(down[1]);
      {
        Receiver reset([](const Recorded&) { return Reply::Reset(); });
        Receiver failing([](const Recorded&) { return Reply::Status(500); });
        Receiver ok([](const Recorded&) { return Reply::Status(200, R"({"errcode":0})"); });
        int closed;
        {
          // gone is destroyed at the end of this block, so only its port number survives for the
          // closed-port target.
          Receiver gone([](const Recorded&) { return Reply::Status(200); });
          closed = gone.port();
        }
        int ports[4] = {reset.port(), failing.port(), ok.port(), closed};
        [[maybe_unused]] auto n = write(up[1], ports, sizeof ports);
        char c;
        // Blocks until the parent closes done_fd_, keeping the receivers alive for the whole test.
        while (read(down[0], &c, 1) > 0) {
        }
      }
      // _exit skips atexit handlers and the stdio flush the child inherited from the test process.
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    done_fd_ = down[1];
    int ports[4] = {};
    // Blocks until the child has written all four ports.
    EXPECT_EQ(read(up[0], ports, sizeof ports), static_cast<ssize_t>(sizeof ports));
    close(up[0]);
    reset_ = ports[0];
    failing_ = ports[1];
    ok_ = ports[2];
    closed_ = ports[3];
  }
  ~ReceiverProcess() {
    // Closing the pipe lets the child leave its read loop, and waitpid then reaps it.
    close(done_fd_);
    waitpid(pid_, nullptr, 0);
  }

  static std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  int reset_ = 0, failing_ = 0, ok_ = 0, closed_ = 0;

 private:
  pid_t pid_ = -1;
  int done_fd_ = -1;
};

TEST(SoakTest, WebhookDeliveriesLeaveNoDescriptorsOrThreads) {
  ReceiverProcess rx;  // forked before this process starts any thread
  const int fds0 = OpenFds(), threads0 = Threads();
  {
    constexpr int kIdle = 4;
    httpclient::Options options;
    options.max_idle_connections = kIdle;
    httpclient::Client client(options);
    Dispatcher dispatcher(DispatchOptions{.per_destination_limit = 8});
    DingTalkSender dingtalk(client, dispatcher);
    WeComSender wecom(client, dispatcher);
    BarkSender bark(client, dispatcher);
    const std::string targets[] = {rx.Url(rx.reset_), rx.Url(rx.failing_), rx.Url(rx.ok_),
                                   rx.Url(rx.closed_)};
    std::atomic<int> ok{0}, failed{0};
    auto deliver = [&](int rounds, int worker) {
      for (int i = 0; i < rounds; i++) {
        // Shifting by the worker index spreads the targets; with 60 rounds per worker, each target
        // gets exactly 15 calls per worker.
        const std::string& url = targets[(i + worker) % 4];
        base::Status st;
        switch (i % 3) {
          case 0:
            st = dingtalk.Send("soak", "x", R"({"webhook_url":")" + url + R"(?a=1","secret":"s"})");
            break;
          case 1:
            st = wecom.Send("soak", "x", R"({"webhook_url":")" + url + R"("})");
            break;
          default:
            st = bark.Send("soak", "x", R"({"url":")" + url + R"("})");
        }
        (st ? ok : failed)++;
      }
    };
    auto round = [&](int per_worker) {
      std::vector<std::thread> workers;
      for (int w = 0; w < 8; w++) workers.emplace_back(deliver, per_worker, w);
      for (auto& t : workers) t.join();
    };
    // Asynchronous submissions share the same client.
    auto burst = [&](int n) {
      std::mutex mu;
      std::condition_variable cv;
      int done = 0;
      for (int i = 0; i < n; i++) {
        // The callback captures locals by reference. This holds only because burst waits for all n
        // callbacks before returning.
        client.Submit({targets[i % 4], "application/json", "{}"},
                      [&](base::Result<httpclient::Response>) {
                        std::lock_guard<std::mutex> lock(mu);
                        if (++done == n) cv.notify_one();
                      });
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done == n; });
    };
    // Attempts through the dispatcher, capped per destination.
    auto attempts = [&](int n) {
      std::mutex mu;
      std::condition_variable cv;
      int done = 0;
      ChannelSender* senders[] = {&dingtalk, &wecom, &bark};
      for (int i = 0; i < n; i++) {
        // The third sender takes its address under "url", while the other two take "webhook_url".
        std::string key = i % 3 == 2 ? "url" : "webhook_url";
        senders[i % 3]->Start("soak", "x", "{\"" + key + "\":\"" + targets[i % 4] + "\"}",
                              [&](Attempt) {
                                std::lock_guard<std::mutex> lock(mu);
                                if (++done == n) cv.notify_one();
                              });
      }
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done == n; });
    };

    // The warm-up round lets connection pools and threads settle before fds1 and threads1 are
    // recorded.
    round(60);
    burst(200);
    attempts(200);
    // Waits for the dispatcher's attempts to finish, so none are in flight when counts are taken.
    ASSERT_TRUE(dispatcher.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    const int fds1 = OpenFds(), threads1 = Threads();
    for (int i = 0; i < 5; i++) {
      round(60);
      burst(200);
      attempts(200);
    }
    ASSERT_TRUE(dispatcher.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    const int fds2 = OpenFds(), threads2 = Threads();
    // 6 rounds × 8 workers × 60 = 2880 synchronous sends, and one target in four gives 2880 / 4 =
    // 720 successes.
    EXPECT_EQ(ok.load(), 6 * 8 * 60 / 4);  // one target in four answers 200
    EXPECT_EQ(ok.load() + failed.load(), 6 * 8 * 60);
    // At rest the client holds at most kIdle idle connections; nothing else may grow.
    EXPECT_LE(fds2, fds1 + kIdle) << "descriptors grow with deliveries";
    EXPECT_EQ(threads2, threads1) << "threads grow with deliveries";
  }
  // Compared after the client and dispatcher are destroyed at the end of the block.
  EXPECT_EQ(OpenFds(), fds0) << "client shutdown leaves descriptors open";
  EXPECT_EQ(Threads(), threads0) << "client shutdown leaves threads running";
}

TEST(SoakTest, EmailDeliveriesLeaveNoDescriptors) {
  testsupport::TestPki pki;
  testsupport::SmtpServer rejecting(pki, {"--starttls", "--final-reply", "554 5.0.0 rejected"});
  testsupport::SmtpServer refusing(pki, {"--starttls", "--refuse-rcpt", "a@example.com"});
  int closed;
  {
    testsupport::SmtpServer gone(pki, {});
    closed = gone.port();
  }
  EmailOptions opts;
  opts.command_timeout = std::chrono::milliseconds(5000);
  Dispatcher dispatcher(DispatchOptions{.smtp_idle = std::chrono::milliseconds(100)});
  // Baselines are taken after the servers start, so the servers' own descriptors and threads are
  // not counted.
  const int fds0 = OpenFds(), threads0 = Threads();
  std::atomic<int> unexpected{0};
  auto deliver = [&](int rounds) {
    for (int i = 0; i < rounds; i++) {
      // The port rotates among the rejecting server, the refusing server and the closed port. 4
      // workers × 150 = 600 sends, none of which may succeed.
      int port = i % 3 == 0 ? rejecting.port() : i % 3 == 1 ? refusing.port() : closed;
      EmailSender sender({"localhost", port, "robot", "pw", "noreply@example.com"}, opts,
                         dispatcher);
      // The body holds a line made of a single dot, which exercises the dot doubling in WriteData.
      auto st = sender.Send("soak", "x\n.\n", R"({"to":["a@example.com"]})");
      if (st) unexpected++;
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) workers.emplace_back(deliver, 150);
  for (auto& t : workers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Descriptors must be back at the baseline as soon as the workers join; only the session threads
  // are given time to wind down.
  EXPECT_EQ(OpenFds(), fds0);
  // Session threads end once idle; wait for that rather than for a fixed time.
  for (int i = 0; i < 100 && Threads() != threads0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Threads(), threads0) << "idle session threads stay";
}

}  // namespace
}  // namespace adapter
