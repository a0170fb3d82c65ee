// The send rates of destinations without the network: which rate a channel gets, what a
// folded message looks like, the process's own budget, and the gate's order of events.
#include "engine/send_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace engine::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(SendRateOf, ChannelsOwnRateOverridesItsTypes) {
  const std::map<std::string, config::SendRate> rates = {{"dingtalk", {20, minutes(1)}}};
  struct Case {
    std::string type, config;
    config::SendRate want;
  } cases[] = {
      {"dingtalk", R"({"webhook_url":"http://x/?access_token=t"})", {20, minutes(1)}},
      {"dingtalk", R"({"webhook_url":"http://x/","rate":"10/1m"})", {10, minutes(1)}},
      {"dingtalk", R"({"webhook_url":"http://x/","RATE":"5/2s"})", {5, seconds(2)}},
      {"dingtalk", R"({"webhook_url":"http://x/","rate":"0"})", {}},  // none for this one
      {"dingtalk", R"({"webhook_url":"http://x/","rate":"often"})", {20, minutes(1)}},
      {"dingtalk", R"({"webhook_url":"http://x/","rate":7})", {20, minutes(1)}},
      {"dingtalk", R"({"webhook_url":"http://x/rate"})", {20, minutes(1)}},
      {"dingtalk", "", {20, minutes(1)}},
      {"bark", R"({"url":"http://x/"})", {}},
      {"bark", R"({"url":"http://x/","rate":"1/1s"})", {1, seconds(1)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendRateOf(c.type, c.config, rates), c.want) << c.type << " " << c.config;
  }
}

TEST(FoldMessages, NamesTheCountAndWhatDidNotFit) {
  std::vector<Message> three = {{"ci: a", "one"}, {"ci: b", "two"}, {"ci: c", "three"}};
  Message all = FoldMessages(three, 20'000);
  EXPECT_EQ(all.title, "3 notifications");
  EXPECT_EQ(all.content, "ci: a\none\n\n---\n\nci: b\ntwo\n\n---\n\nci: c\nthree");

  // Room for the first two only.
  Message cut = FoldMessages(three, 15 + 22 + 30);
  EXPECT_EQ(cut.content, "ci: a\none\n\n---\n\nci: b\ntwo\n\n... and 1 more");
  EXPECT_LE(cut.title.size() + cut.content.size(), size_t{15 + 22 + 30});

  // The first one is shown as far as it fits, never split inside a character.
  // Room for "t\n", ten x and one byte of the é.
  std::vector<Message> big = {{"t", std::string(10, 'x') + "\xC3\xA9"}, {"u", "v"}};
  const size_t max = 15 + std::string("\n\n... and 2 more").size() + 13;
  Message first = FoldMessages(big, max);
  EXPECT_EQ(first.content, "t\n" + std::string(10, 'x') + "\n\n... and 1 more");
  EXPECT_LE(first.title.size() + first.content.size(), max);
}

TEST(SendBudget, ProcessCountGrantsWithinTheWindowAndSaysWhenTheNextSlotFrees) {
  SendBudget budget(nullptr);
  const config::SendRate rate{3, milliseconds(400)};
  std::vector<cache::SlotGrant> got;
  auto take = [&](const std::string& dest, int64_t wanted) {
    budget.Take(dest, rate, wanted, [&](cache::SlotGrant g) { got.push_back(g); });
    return got.back();
  };
  EXPECT_EQ(take("http://a/?t=1", 2).granted, 2);
  cache::SlotGrant short_of = take("http://a/?t=1", 2);
  EXPECT_EQ(short_of.granted, 1);
  EXPECT_GT(short_of.wait, milliseconds(0));
  EXPECT_LE(short_of.wait, milliseconds(400));
  EXPECT_EQ(take("http://a/?t=2", 3).granted, 3) << "another token is another robot";
  EXPECT_EQ(take("http://a/?t=1", 1).granted, 0);
  std::this_thread::sleep_for(short_of.wait);
  EXPECT_EQ(take("http://a/?t=1", 5).granted, 3);
}

TEST(SendGate, OverBudgetDeliveriesWaitInOrderAndLeaveTogether) {
  boost::asio::io_context io;
  SendBudget budget(nullptr);
  std::vector<std::string> events;
  SendGate::Hooks hooks;
  hooks.start = [&](uint64_t k) { events.push_back("start " + std::to_string(k)); };
  hooks.start_folded = [&](std::vector<uint64_t> ks) {
    std::string e = "fold";
    for (uint64_t k : ks) e += " " + std::to_string(k);
    events.push_back(e);
  };
  hooks.waiting = [&](uint64_t k, milliseconds) { events.push_back("wait " + std::to_string(k)); };
  hooks.overflow = [&](uint64_t k) { events.push_back("overflow " + std::to_string(k)); };
  hooks.stopped = [&](uint64_t k) { events.push_back("stopped " + std::to_string(k)); };
  SendGate gate(io, budget, hooks);
  const config::SendRate rate{2, milliseconds(300)};
  for (uint64_t k = 1; k <= 5; ++k) gate.Send(k, "http://robot/?t=1", rate);
  gate.Send(9, "http://robot/?t=2", rate);
  io.run_for(milliseconds(100));
  // Two go at once, the rest wait; another robot is not held up.
  EXPECT_EQ(events, (std::vector<std::string>{"start 1", "start 9", "start 2", "wait 3", "wait 4",
                                              "wait 5"}));
  events.clear();
  io.restart();
  io.run_for(milliseconds(400));
  EXPECT_EQ(events, (std::vector<std::string>{"fold 3 4 5"}));

  // A delivery that waits when the gate stops is handed back, and so is a later one.
  events.clear();
  io.restart();
  gate.Send(6, "http://robot/?t=1", rate);
  gate.Send(7, "http://robot/?t=1", rate);
  io.run_for(milliseconds(50));
  gate.Stop();
  gate.Send(8, "http://robot/?t=1", rate);
  io.run_for(milliseconds(50));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "stopped 8");
}

}  // namespace
}  // namespace engine::internal
