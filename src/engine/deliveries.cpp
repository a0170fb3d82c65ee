// Deliveries: one job per channel, its attempts, the waits between them, its row, and the
// claims of rows that a stopped or dead process left pending.
#include <malloc.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/thread_pool.h"
#include "base/utf8_text.h"
#include "engine/internal.h"
#include "engine/send_gate.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace engine {

namespace asio = boost::asio;

namespace {

constexpr int64_t kClaimBatch = 100;
// Deliveries that had been under way at once before the memory is trimmed once they are done.
constexpr size_t kTrimAfter = 1000;
// Deliveries to a channel whose destination's queue was full are left to the database for
// this long (and its rows left out of claims meanwhile), then claimed again.
constexpr auto kLongestClaimPause = std::chrono::seconds(5);
// Room for everything of a row's statement besides payload and content.
constexpr int64_t kStatementOverhead = 64 * 1024;
constexpr size_t kWriteQueueBytes = size_t{256} << 20;
// The text of one statement of pending rows; rows beyond it wait for the next statement.
constexpr size_t kPendingStatementBytes = size_t{1} << 20;

std::string RandomHex() {
  std::random_device rd;
  uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string Label(const RoutedChannel& ch) { return ch.type + ":" + std::to_string(ch.id); }

struct Deliveries::Impl {
  struct Job {
    DeliveryJob d;
    std::unique_ptr<adapter::ChannelSender> sender;
    int64_t attempts = 0;  // made by this process
    std::unique_ptr<asio::steady_timer> timer;
    uint64_t key = 0;
    std::chrono::steady_clock::time_point started;  // of the attempt in flight
    // With a send rate: the destination it is counted against.
    config::SendRate rate;
    std::string destination;
    bool waited = false;
    // Deliveries to the same destination that waited together and go out in this one's
    // message (folded), which then stands for them all.
    std::vector<std::shared_ptr<Job>> riders;
    std::optional<internal::Message> folded;
  };

  Impl(store::Store* s, SenderFactory f, const DeliveryOptions& o, adapter::Dispatcher* d,
       cache::Cache* c)
      : store(s),
        senders(std::move(f)),
        opt(o),
        dispatcher(d),
        writer(s, kWriteQueueBytes, kDatabaseThreads - 2,
               [this](std::span<const int64_t> ids) {
                 for (int64_t id : ids) held.Drop(id);
               }),
        claimer(1, 4, base::ThreadPool::Elastic{}),  // a thread only while claiming
        renewer(1, 1, base::ThreadPool::Elastic{}),
        claim_timer(io),
        renew_timer(io),
        budget(c),
        gate(io, budget, GateHooks()),
        rng(std::random_device{}()),
        instance(RandomHex()) {}

  store::Store* store;
  SenderFactory senders;
  DeliveryOptions opt;
  adapter::Dispatcher* dispatcher;  // null: the shared one
  internal::HeldRows held;
  internal::RowWriter writer;
  base::ThreadPool claimer;  // the claims' blocking reads
  base::ThreadPool renewer;  // the leases' renewals, never behind a long claim

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  asio::steady_timer claim_timer;
  asio::steady_timer renew_timer;

  // Channels whose destination's queue was full, until when their rows are left out of claims.
  std::mutex full_mu;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> full_until;
  internal::SendBudget budget;
  internal::SendGate gate;

  // State of the executor's thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Job>> live;
  size_t peak_live = 0;  // since the last trim
  uint64_t next_key = 0;
  bool stopping = false;
  std::mt19937_64 rng;
  std::string instance;
  uint64_t claims = 0;
  internal::LeasedRowBatcher pending{store, instance};

  // Attempts started whose outcome has not been handled yet.
  std::mutex mu;
  std::condition_variable settled;
  int64_t in_flight = 0;

  void Post(std::shared_ptr<Job> job);
  void Begin(const std::shared_ptr<Job>& job);
  // Sends now, or through the gate of its destination's send rate.
  void Send(const std::shared_ptr<Job>& job);
  internal::SendGate::Hooks GateHooks();
  std::shared_ptr<Job> Live(uint64_t key) const;
  void StartFolded(const std::vector<uint64_t>& keys);
  void StartAttempt(const std::shared_ptr<Job>& job);
  void Settle(const std::shared_ptr<Job>& job, adapter::Attempt a);
  void Conclude(const std::shared_ptr<Job>& job, adapter::Attempt a);
  void Finish(const std::shared_ptr<Job>& job, const char* status, std::optional<std::string> err,
              const std::string& response);
  void Park(const std::shared_ptr<Job>& job);
  void Forget(const std::shared_ptr<Job>& job);
  void HandBack(const std::shared_ptr<Job>& job, std::chrono::milliseconds after);
  bool MayRetry(const Job& job) const;
  std::chrono::milliseconds ClaimEvery() const;
  std::vector<int64_t> FullChannels();
  void ScheduleClaims(std::chrono::milliseconds after);
  void Claim();
  void ScheduleRenewals();
};

// Counted as in flight from here on, so that a shutdown that begins before the executor has
// taken the job up still waits for it.
void Deliveries::Impl::Post(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu);
    ++in_flight;
  }
  asio::post(io, [this, job = std::move(job)] { Begin(job); });
}

void Deliveries::Impl::Begin(const std::shared_ptr<Job>& job) {
  if (stopping) {
    // The row stays held until the stop hands it back; the next process takes it.
  } else {
    job->key = ++next_key;
    live.emplace(job->key, job);
    peak_live = std::max(peak_live, live.size());
    job->rate = internal::SendRateOf(job->d.type, job->d.config, opt.rate_limits);
    if (job->rate.limited()) job->destination = job->sender->Destination(job->d.config);
    Send(job);
  }
  {
    std::lock_guard lock(mu);
    --in_flight;
  }
  settled.notify_all();
}

void Deliveries::Impl::Send(const std::shared_ptr<Job>& job) {
  if (job->rate.limited() && !job->destination.empty()) {
    return gate.Send(job->key, job->destination, job->rate);
  }
  StartAttempt(job);
}

std::shared_ptr<Deliveries::Impl::Job> Deliveries::Impl::Live(uint64_t key) const {
  auto it = live.find(key);
  return it == live.end() ? nullptr : it->second;
}

internal::SendGate::Hooks Deliveries::Impl::GateHooks() {
  internal::SendGate::Hooks h;
  h.start = [this](uint64_t key) {
    if (auto job = Live(key)) StartAttempt(job);
  };
  h.start_folded = [this](std::vector<uint64_t> keys) { StartFolded(keys); };
  h.waiting = [this](uint64_t key, std::chrono::milliseconds wait) {
    auto job = Live(key);
    if (!job) return;
    // Its row stays held, its lease renewed with the others, however long it waits.
    if (!job->waited) metrics::CountDeliveryWaited(job->d.type);
    job->waited = true;
  };
  h.overflow = [this](uint64_t key) {
    // As when the dispatcher's queue of the destination is full: nothing was sent.
    auto job = Live(key);
    if (!job) return;
    adapter::Attempt busy;
    busy.status =
        base::Fail(job->d.type + " send: too many deliveries waiting for this destination");
    busy.transient = true;
    busy.not_started = true;
    job->started = std::chrono::steady_clock::now();
    Conclude(job, std::move(busy));
  };
  h.stopped = [this](uint64_t key) {
    if (auto job = Live(key)) Park(job);
  };
  return h;
}

// The first delivery carries the others: its message stands for all of them, in order.
void Deliveries::Impl::StartFolded(const std::vector<uint64_t>& keys) {
  std::shared_ptr<Job> carrier;
  for (uint64_t key : keys) {
    auto job = Live(key);
    if (!job) continue;
    if (!carrier) {
      carrier = job;
      continue;
    }
    carrier->riders.push_back(job);
    for (auto& r : job->riders) carrier->riders.push_back(std::move(r));
    job->riders.clear();
    job->folded.reset();
  }
  if (!carrier) return;
  if (carrier->riders.empty()) return StartAttempt(carrier);
  std::vector<internal::Message> messages{{carrier->d.title, carrier->d.content}};
  for (const auto& r : carrier->riders) {
    messages.push_back({r->d.title, r->d.content});
    metrics::CountDeliveryFolded(r->d.type);
  }
  // Room left for what the kind puts around title and content (a heading, a separator).
  const size_t max = carrier->sender->MaxMessageBytes();
  carrier->folded = internal::FoldMessages(messages, max > 1024 ? max - 64 : max);
  StartAttempt(carrier);
}

// The attempt runs behind the sender's Start (webhooks in the HTTP client's loop, e-mail on the
// SMTP pool); its outcome comes back to the executor. No thread of ours waits for it.
void Deliveries::Impl::StartAttempt(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mu);
    ++in_flight;
  }
  job->started = std::chrono::steady_clock::now();
  const DeliveryJob& d = job->d;
  job->sender->Start(
      job->folded ? job->folded->title : d.title, job->folded ? job->folded->content : d.content,
      d.config, [this, job](adapter::Attempt a) {
        asio::post(io, [this, job, a = std::move(a)]() mutable { Settle(job, std::move(a)); });
      });
}

void Deliveries::Impl::Settle(const std::shared_ptr<Job>& job, adapter::Attempt a) {
  Conclude(job, std::move(a));
  // Counted down only now that the outcome's row write is queued, so that a shutdown that
  // sees no attempt in flight also finds every write in the writer's queue.
  {
    std::lock_guard lock(mu);
    --in_flight;
  }
  settled.notify_all();
}

void Deliveries::Impl::Conclude(const std::shared_ptr<Job>& job, adapter::Attempt a) {
  const DeliveryJob& d = job->d;
  if (a.not_started && d.row_id != 0) {
    // Nothing was sent: the row waits in the database, not in memory, until there is room.
    if (stopping) return Park(job);
    const auto pause = ClaimEvery();
    bool fresh;
    {
      std::lock_guard lock(full_mu);
      auto& until = full_until[d.channel_id];
      fresh = until < std::chrono::steady_clock::now();
      until = std::chrono::steady_clock::now() + pause;
    }
    if (fresh) {
      logging::Warn("destination busy, deliveries left pending", {{"channel_type", d.type},
                                                                  {"channel_id", d.channel_id},
                                                                  {"error", a.status.error()},
                                                                  {"retry_in_ms", pause.count()}});
    }
    return HandBack(job, pause);
  }
  ++job->attempts;
  const auto took = std::chrono::steady_clock::now() - job->started;
  if (a.status) {
    metrics::CountDelivery(d.type, metrics::DeliveryResult::kSent, took);
    logging::Info("sent", {{"channel_type", d.type}, {"channel_id", d.channel_id}});
    Finish(job, "sent", std::nullopt, a.response);
    // Each folded row names the row whose message carried it.
    const std::string carried = "folded into message_log " + std::to_string(d.row_id) +
                                (a.response.empty() ? "" : ": " + a.response);
    for (const auto& r : job->riders) {
      metrics::CountDelivery(r->d.type, metrics::DeliveryResult::kSent, took);
      logging::Info("sent", {{"channel_type", r->d.type},
                             {"channel_id", r->d.channel_id},
                             {"folded_into", d.row_id}});
      Finish(r, "sent", std::nullopt, carried);
    }
    return;
  }
  const int64_t made = d.prior_attempts + job->attempts;
  if (a.transient && MayRetry(*job)) {
    metrics::CountDelivery(d.type, metrics::DeliveryResult::kRetried, took);
    if (stopping) return Park(job);
    auto wait = internal::RetryWait(opt, made, a.retry_after, rng);
    if (opt.retry_for.count() > 0) {
      // The last attempt falls within the window.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          d.created + opt.retry_for - std::chrono::system_clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    // A platform's rate window is kept whatever else says: a try before it only fails again.
    wait = std::max(wait, a.not_before);
    logging::Warn("send failed, will retry", {{"channel_type", d.type},
                                              {"channel_id", d.channel_id},
                                              {"error", a.status.error()},
                                              {"attempt", made},
                                              {"retry_in_ms", wait.count()}});
    if (d.row_id != 0) {
      // A long wait is spent in the database, holding no memory: the row's lease runs out when
      // the retry is due and a claim (of any instance) makes it. A short one is waited here,
      // under the held row's lease, with the attempts made written down.
      if (wait >= ClaimEvery()) return HandBack(job, wait);
      writer.Write(store::LeaseExtension{d.row_id, wait + opt.lease, made});
    }
    job->timer = std::make_unique<asio::steady_timer>(io, wait);
    job->timer->async_wait([this, job](const boost::system::error_code& ec) {
      if (ec || stopping) return Park(job);
      Send(job);
    });
    return;
  }
  metrics::CountDelivery(d.type, metrics::DeliveryResult::kFailed, took);
  logging::Error(
      "send failed",
      {{"channel_type", d.type}, {"channel_id", d.channel_id}, {"error", a.status.error()}});
  Finish(job, "failed", a.status.error().message, a.response);
  for (const auto& r : job->riders) {
    metrics::CountDelivery(r->d.type, metrics::DeliveryResult::kFailed, took);
    logging::Error("send failed", {{"channel_type", r->d.type},
                                   {"channel_id", r->d.channel_id},
                                   {"error", a.status.error()}});
    Finish(r, "failed", a.status.error().message, a.response);
  }
}

void Deliveries::Impl::Finish(const std::shared_ptr<Job>& job, const char* status,
                              std::optional<std::string> err, const std::string& response) {
  Forget(job);
  if (job->d.row_id == 0) return;
  store::DeliveryOutcome o;
  o.ID = job->d.row_id;
  o.Status = status;
  if (err) o.ErrorMsg = base::ReplaceInvalidUTF8(*err);
  if (!response.empty()) o.Response = base::ReplaceInvalidUTF8(response);
  o.RetryCount = std::max<int64_t>(0, job->d.prior_attempts + job->attempts - 1);
  writer.Write(std::move(o));
}

// The delivery (and those it carries) stops here; the rows stay held until the stop hands
// them back.
void Deliveries::Impl::Park(const std::shared_ptr<Job>& job) {
  Forget(job);
  for (const auto& r : job->riders) Park(r);
}

// A drained backlog gives its memory back: the jobs' map shrinks and the allocator returns the
// free pages to the system (off the executor: a trim of a large heap takes a while).
void Deliveries::Impl::Forget(const std::shared_ptr<Job>& job) {
  live.erase(job->key);
  if (!live.empty() || peak_live < kTrimAfter) return;
  peak_live = 0;
  decltype(live)().swap(live);
  (void)renewer.TrySubmit([] { malloc_trim(0); });
}

// The row goes back to the database, due `after` from now, with the attempts made so far; so
// do the rows of the deliveries it carries, each a delivery of its own again.
void Deliveries::Impl::HandBack(const std::shared_ptr<Job>& job, std::chrono::milliseconds after) {
  Forget(job);
  if (job->d.row_id != 0) {
    held.Drop(job->d.row_id);
    writer.Write(
        store::LeaseExtension{job->d.row_id, after, job->d.prior_attempts + job->attempts});
  }
  for (const auto& r : job->riders) HandBack(r, after);
}

bool Deliveries::Impl::MayRetry(const Job& job) const {
  const int64_t made = job.d.prior_attempts + job.attempts;
  if (opt.max_attempts > 0 && made >= opt.max_attempts) return false;
  if (opt.retry_for.count() > 0) {
    return std::chrono::system_clock::now() - job.d.created < opt.retry_for;
  }
  return true;
}

// How often expired rows are claimed: often enough for a row handed back for a short while.
std::chrono::milliseconds Deliveries::Impl::ClaimEvery() const {
  return std::clamp<std::chrono::milliseconds>(opt.lease / 2, std::chrono::seconds(1),
                                               kLongestClaimPause);
}

std::vector<int64_t> Deliveries::Impl::FullChannels() {
  std::vector<int64_t> out;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(full_mu);
  for (auto it = full_until.begin(); it != full_until.end();) {
    if (it->second <= now) {
      it = full_until.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

// Every lease/3 the leases of all held rows are renewed, a thousand rows per statement; a
// renewal still running when the next is due lets that one pass.
void Deliveries::Impl::ScheduleRenewals() {
  renew_timer.expires_after(
      std::max<std::chrono::milliseconds>(opt.lease / 3, std::chrono::milliseconds(100)));
  renew_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping) return;
    (void)renewer.TrySubmit([this] {
      std::vector<int64_t> ids = held.Ids();
      if (ids.empty()) return;
      if (auto st = store->RenewMessageLogLeases(base::Ctx::Background(), ids, opt.lease); !st) {
        logging::Error("renew delivery leases", {{"error", st.error()}, {"rows", ids.size()}});
      }
    });
    ScheduleRenewals();
  });
}

void Deliveries::Impl::ScheduleClaims(std::chrono::milliseconds after) {
  claim_timer.expires_after(after);
  claim_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping) return;
    if (!claimer.TrySubmit([this] { Claim(); })) ScheduleClaims(std::chrono::seconds(1));
  });
}

// Runs on the claimer's thread: takes expired rows batch by batch and starts their deliveries
// with the channel as it is now.
void Deliveries::Impl::Claim() {
  const base::Ctx bg = base::Ctx::Background();
  // The channels as they are now, read once per claim.
  std::unordered_map<int64_t, base::Result<model::Channel>> channels;
  for (;;) {
    std::string token = instance + "-" + std::to_string(++claims);
    auto rows = store->ClaimExpiredMessageLogs(bg, token, opt.lease, kClaimBatch, FullChannels());
    if (!rows) {
      logging::Error("claim pending deliveries", {{"error", rows.error()}});
      break;
    }
    for (model::MessageLog& row : *rows) {
      // Ours already (its renewal did not get through in time): it is under way here.
      if (held.Holds(row.ID)) continue;
      auto found = channels.find(row.ChannelID);
      if (found == channels.end()) {
        found = channels.emplace(row.ChannelID, store->GetChannel(bg, row.ChannelID)).first;
      }
      const base::Result<model::Channel>& ch = found->second;
      if (!ch && !ch.error().IsNotFound()) continue;  // taken again once the lease runs out
      held.Hold(row.ID);
      if (!ch) {
        store::DeliveryOutcome o{row.ID, "failed", ch.error().message, std::nullopt,
                                 row.RetryCount};
        writer.Write(std::move(o));
        continue;
      }
      DeliveryJob job = internal::NewDeliveryJob(row.Source, row.Event, row.ChannelID, ch->Type,
                                                 ch->Config, std::move(row.Content));
      job.row_id = row.ID;
      job.prior_attempts = row.RetryCount;
      job.created =
          std::chrono::system_clock::time_point(std::chrono::seconds(row.CreatedAt.unix_sec));
      logging::Info(
          "delivery resumed",
          {{"channel_type", job.type}, {"channel_id", job.channel_id}, {"message_log_id", row.ID}});
      auto sender = senders(job.type);
      if (!sender) {
        logging::Error("create sender", {{"type", job.type}, {"error", sender.error()}});
        writer.Write(store::DeliveryOutcome{row.ID, "failed", sender.error().message, std::nullopt,
                                            row.RetryCount});
        continue;
      }
      auto j = std::make_shared<Job>();
      j->d = std::move(job);
      j->sender = std::move(*sender);
      Post(std::move(j));
    }
    if (static_cast<int64_t>(rows->size()) < kClaimBatch) break;
  }
  asio::post(io, [this] {
    if (!stopping) ScheduleClaims(ClaimEvery());
  });
}

Deliveries::Deliveries(store::Store* store, SenderFactory senders, DeliveryOptions options,
                       adapter::Dispatcher* dispatcher, cache::Cache* cache)
    : options_(options) {
  // No count limit only within a time limit.
  if (options_.max_attempts < 0 ||
      (options_.max_attempts == 0 && options_.retry_for.count() <= 0)) {
    options_.max_attempts = 1;
  }
  if (options_.max_stored_bytes < 1024) options_.max_stored_bytes = 1024;
  impl_ = std::make_unique<Impl>(store, std::move(senders), options_, dispatcher, cache);
}

Deliveries::~Deliveries() {
  if (impl_->thread.joinable()) {
    impl_->guard.reset();
    impl_->io.stop();
    impl_->thread.join();
  }
}

void Deliveries::Run() {
  Impl& m = *impl_;
  if (m.thread.joinable()) return;
  {
    // A row must fit in one statement the database accepts.
    if (auto packet = m.store->MaxAllowedPacket(base::Ctx::Background())) {
      int64_t room = *packet - kStatementOverhead;
      if (room < options_.max_stored_bytes) {
        logging::Warn("max_stored_bytes lowered to fit max_allowed_packet",
                      {{"max_stored_bytes", room}, {"max_allowed_packet", *packet}});
        options_.max_stored_bytes = std::max<int64_t>(room, 1024);
        m.opt.max_stored_bytes = options_.max_stored_bytes;
      }
    }
  }
  m.guard.emplace(m.io.get_executor());
  m.thread = std::thread([&m] { m.io.run(); });
  if (options_.record_outcome) {
    asio::post(m.io, [&m] {
      m.ScheduleClaims(std::chrono::milliseconds(0));
      m.ScheduleRenewals();
    });
  }
}

void Deliveries::Deliver(DeliveryJob job) {
  if (job.created == std::chrono::system_clock::time_point{}) {
    job.created = std::chrono::system_clock::now();
  }
  auto sender = impl_->senders(job.type);
  if (!sender) {
    logging::Error("create sender", {{"type", job.type}, {"error", sender.error()}});
    if (job.row_id != 0) {
      impl_->writer.Write(
          store::DeliveryOutcome{job.row_id, "failed", sender.error().message, std::nullopt, 0});
    }
    return;
  }
  auto j = std::make_shared<Impl::Job>();
  j->d = std::move(job);
  j->sender = std::move(*sender);
  impl_->Post(std::move(j));
}

base::Status Deliveries::WritePendingRows(std::span<model::MessageLog> rows) {
  // Within what the database takes in one statement (max_stored_bytes was fitted to it).
  const size_t bound = std::min<size_t>(
      kPendingStatementBytes, static_cast<size_t>(options_.max_stored_bytes + kStatementOverhead));
  auto st = impl_->pending.Write(rows, options_.lease, bound);
  if (st) {
    for (const model::MessageLog& row : rows) impl_->held.Hold(row.ID);
  }
  return st;
}

void Deliveries::WriteRows(std::vector<model::MessageLog> rows) {
  for (auto& row : rows) impl_->writer.Write(std::move(row));
}

void Deliveries::BoundForStorage(model::MessageLog& row) const {
  internal::BoundRow(row, static_cast<size_t>(options_.max_stored_bytes));
}

base::Status Deliveries::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return {};
  using Clock = std::chrono::steady_clock;
  // The end of the grace is kept for recording what finished and handing the rest back.
  const Clock::duration reserve =
      std::min<Clock::duration>(std::chrono::milliseconds(1500), (deadline - Clock::now()) / 5);
  // Stop retries, claims and renewals: waiting deliveries keep their rows held. Once this has
  // run no claim or renewal starts any more.
  auto stopped = std::make_shared<std::promise<void>>();
  asio::post(m.io, [&m, stopped] {
    m.stopping = true;
    m.claim_timer.cancel();
    m.renew_timer.cancel();
    m.gate.Stop();
    for (auto& [key, job] : m.live) {
      if (job->timer) job->timer->cancel();
    }
    stopped->set_value();
  });
  (void)stopped->get_future().wait_until(deadline - reserve);
  // Attempts still waiting for their destination are not made now: their rows go back.
  (m.dispatcher ? *m.dispatcher : adapter::SharedDispatcher()).CancelWaiting();
  bool attempts_done;
  {
    std::unique_lock lock(m.mu);
    attempts_done =
        m.settled.wait_until(lock, deadline - 2 * reserve, [&] { return m.in_flight == 0; });
  }
  bool written = m.writer.Drain(deadline - reserve);
  // A renewal or claim still running would lease rows again after they are handed back.
  (void)m.renewer.WaitIdle(deadline - reserve);
  (void)m.claimer.WaitIdle(deadline - reserve);

  // Every row still held (waiting, queued, in flight, or finished with its outcome not
  // written) is handed back at once, so that the next start need not wait for its lease.
  std::vector<int64_t> rows = m.held.Ids();
  if (options_.record_outcome && !rows.empty()) {
    if (auto st = m.store->ReleaseMessageLogs(base::Ctx::Background(), rows); !st) {
      logging::Error("release pending deliveries", {{"error", st.error()}});
    } else {
      logging::Info("pending deliveries handed back", {{"rows", rows.size()}});
    }
  }
  if (!attempts_done || !written) return base::Fail("context deadline exceeded");
  m.guard.reset();
  m.io.stop();
  m.thread.join();
  m.budget.Shutdown();
  m.claimer.Shutdown();
  m.renewer.Shutdown();
  m.writer.Shutdown();
  return {};
}

}  // namespace engine
