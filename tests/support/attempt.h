// Start one delivery attempt and wait for its outcome. Header-only: only the senders' tests,
// which link the adapter module, include it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "adapter/adapter.h"

namespace testsupport {

struct Outcome {
  adapter::Attempt attempt;
  std::thread::id thread;  // where done ran
};

// Starts the attempt and waits (up to a minute) for done; a failing assertion when it is late.
inline Outcome StartAndWait(adapter::ChannelSender& sender, std::string config,
                            std::string title = "t", std::string content = "c") {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  sender.Start(std::move(title), std::move(content), std::move(config),
               [promise](adapter::Attempt a) {
                 promise->set_value(Outcome{std::move(a), std::this_thread::get_id()});
               });
  if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    Outcome late;
    late.attempt.status = base::Fail("test: the attempt did not finish within a minute");
    return late;
  }
  return future.get();
}

}  // namespace testsupport
