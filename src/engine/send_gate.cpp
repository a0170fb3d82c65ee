// Send rates of destinations: the budget that grants slots, the gate that makes deliveries
// wait for them, and the message that stands for the deliveries that waited together.
#include "engine/send_gate.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "base/utf8_text.h"
#include "json/json.h"

namespace engine::internal {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

config::SendRate SendRateOf(std::string_view type, std::string_view config,
                            const std::map<std::string, config::SendRate>& rates) {
  config::SendRate rate;
  if (auto it = rates.find(std::string(type)); it != rates.end()) rate = it->second;
  // Most configurations have no "rate": only a text that mentions one is decoded.
  auto mentions = [](std::string_view s) {
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
      if ((s[i] | 0x20) == 'r' && (s[i + 1] | 0x20) == 'a' && (s[i + 2] | 0x20) == 't' &&
          (s[i + 3] | 0x20) == 'e') {
        return true;
      }
    }
    return false;
  };
  if (!mentions(config)) return rate;
  auto doc = json::Parse(config);
  if (!doc || !doc->is_object()) return rate;
  const json::Value* own = json::FindMember(doc->object(), "rate");
  if (own == nullptr || !own->is_string()) return rate;
  auto parsed = config::ParseSendRate(own->string());
  return parsed ? *parsed : rate;
}

Message FoldMessages(const std::vector<Message>& messages, size_t max_bytes) {
  constexpr std::string_view kRule = "\n\n---\n\n";
  Message out;
  out.title = std::to_string(messages.size()) + " notifications";
  // Room kept for the last line, whatever the count it names.
  const std::string longest_rest = "\n\n... and " + std::to_string(messages.size()) + " more";
  const size_t room = max_bytes > out.title.size() + longest_rest.size()
                          ? max_bytes - out.title.size() - longest_rest.size()
                          : 0;
  size_t shown = 0;
  for (const Message& m : messages) {
    std::string part = (shown == 0 ? "" : std::string(kRule)) + m.title + "\n" + m.content;
    if (out.content.size() + part.size() > room) {
      // The first message is shown as far as it fits rather than not at all.
      if (shown == 0) {
        out.content = std::string(base::CutUTF8(part, room));
        shown = 1;
      }
      break;
    }
    out.content += part;
    ++shown;
  }
  if (shown < messages.size()) {
    out.content += "\n\n... and " + std::to_string(messages.size() - shown) + " more";
  }
  return out;
}

SendBudget::SendBudget(cache::Cache* cache)
    : cache_(cache), pool_(1, 4, base::ThreadPool::Elastic{}) {}

SendBudget::~SendBudget() { Shutdown(); }

void SendBudget::Shutdown() { pool_.Shutdown(); }

void SendBudget::Take(std::string destination, config::SendRate rate, int64_t wanted, Done done) {
  if (cache_ == nullptr) {
    cache::SlotGrant g;
    {
      std::lock_guard lock(mu_);
      g = Local(destination, rate, wanted);
    }
    return done(g);
  }
  bool start;
  {
    std::lock_guard lock(mu_);
    queued_.push_back({std::move(destination), rate, wanted, std::move(done)});
    start = !draining_;
    draining_ = true;
  }
  if (start && !pool_.TrySubmit([this] { Drain(); })) {
    // Shut down: this process's own count decides what is left.
    std::vector<Request> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queued_);
      draining_ = false;
      for (Request& r : left) r.wanted = Local(r.destination, r.rate, r.wanted).granted;
    }
    for (Request& r : left) r.done(cache::SlotGrant{r.wanted, std::chrono::milliseconds(0)});
  }
}

void SendBudget::Drain() {
  const base::Ctx bg = base::Ctx::Background();
  for (;;) {
    std::vector<Request> batch;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queued_);
    }
    std::vector<cache::SlotRequest> asks;
    asks.reserve(batch.size());
    for (const Request& r : batch) {
      asks.push_back({r.destination, r.rate.count, r.rate.window, r.wanted});
    }
    auto grants = cache_->TakeSendSlots(bg, asks);
    std::vector<cache::SlotGrant> out(batch.size());
    if (grants) {
      out = std::move(*grants);
    } else {
      // Redis could not answer: each instance keeps to the rate on its own meanwhile.
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < batch.size(); ++i) {
        out[i] = Local(batch[i].destination, batch[i].rate, batch[i].wanted);
      }
    }
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(out[i]);
  }
}

// Called with mu_ held.
cache::SlotGrant SendBudget::Local(const std::string& destination, config::SendRate rate,
                                   int64_t wanted) {
  const auto now = Clock::now();
  auto& sent = sent_[destination];
  while (!sent.empty() && sent.front() <= now - rate.window) sent.pop_front();
  cache::SlotGrant g;
  g.granted = std::clamp<int64_t>(rate.count - static_cast<int64_t>(sent.size()), 0, wanted);
  for (int64_t i = 0; i < g.granted; ++i) sent.push_back(now);
  if (g.granted < wanted) {
    auto frees = sent.empty() ? now + rate.window : sent.front() + rate.window;
    g.wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(frees - now),
                      std::chrono::milliseconds(1));
  }
  if (sent.empty()) sent_.erase(destination);
  return g;
}

void SendGate::Send(uint64_t key, const std::string& destination, config::SendRate rate) {
  if (stopped_) return hooks_.stopped(key);
  auto [it, fresh] = destinations_.try_emplace(destination);
  Destination& d = it->second;
  if (fresh) d.rate = rate;
  if (d.queue.size() >= kBacklog) return hooks_.overflow(key);
  d.queue.push_back(key);
  if (d.waiting) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(d.until - Clock::now());
    return hooks_.waiting(key, std::max(left, std::chrono::milliseconds(0)));
  }
  if (!d.asking) Ask(destination, d);
}

void SendGate::Ask(const std::string& name, Destination& d) {
  d.asking = true;
  // A destination over its budget needs one slot for everything that waits.
  d.asked = d.waiting ? 1 : static_cast<int64_t>(d.queue.size());
  budget_.Take(name, d.rate, d.asked, [this, name](cache::SlotGrant g) {
    asio::post(io_, [this, name, g] { Granted(name, g); });
  });
}

void SendGate::Granted(const std::string& name, cache::SlotGrant grant) {
  auto it = destinations_.find(name);
  if (it == destinations_.end() || stopped_) return;
  Destination& d = it->second;
  d.asking = false;
  if (d.waiting) {
    if (grant.granted < 1) return Wait(name, d, grant.wait);
    d.waiting = false;
    std::vector<uint64_t> all(d.queue.begin(), d.queue.end());
    destinations_.erase(it);
    if (all.size() == 1) return hooks_.start(all.front());
    return hooks_.start_folded(std::move(all));
  }
  // The grant covers the first `asked` of the queue, in order.
  int64_t n = std::min<int64_t>(grant.granted, static_cast<int64_t>(d.queue.size()));
  std::vector<uint64_t> now(d.queue.begin(), d.queue.begin() + n);
  d.queue.erase(d.queue.begin(), d.queue.begin() + n);
  for (uint64_t key : now) hooks_.start(key);
  if (grant.granted < d.asked) {
    Wait(name, d, grant.wait);
  } else if (!d.queue.empty()) {
    Ask(name, d);
  } else {
    destinations_.erase(name);
  }
}

void SendGate::Wait(const std::string& name, Destination& d, std::chrono::milliseconds wait) {
  d.waiting = true;
  d.until = Clock::now() + wait;
  for (uint64_t key : d.queue) hooks_.waiting(key, wait);
  if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(io_);
  d.timer->expires_after(wait);
  d.timer->async_wait([this, name](const boost::system::error_code& ec) {
    if (ec || stopped_) return;
    auto it = destinations_.find(name);
    if (it != destinations_.end() && !it->second.asking) Ask(name, it->second);
  });
}

void SendGate::Stop() {
  stopped_ = true;
  std::vector<uint64_t> keys;
  for (auto& [name, d] : destinations_) {
    if (d.timer) d.timer->cancel();
    keys.insert(keys.end(), d.queue.begin(), d.queue.end());
  }
  destinations_.clear();
  for (uint64_t key : keys) hooks_.stopped(key);
}

}  // namespace engine::internal
