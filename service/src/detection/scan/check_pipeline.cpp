#include "detection/scan/check_pipeline.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "detection/intel/reputation.hpp"
#include "qm/run/channel.hpp"

namespace qm {

// One thread and a client of its own, checking one batch at a time. Its own client, not a copy of the scan's: the
// copies of a client share its kept-alive connections, and no connection cache may serve two threads at once; this
// one keeps its connection from batch to batch.
class CheckPipeline::Worker {
 public:
  struct Job {
    const std::vector<std::string>* hashes;  // held by the pipeline until the answer is handled
    std::promise<Result<IntelHitList>> answer;
  };

  explicit Worker(const ScanServices& services) : services_(services) {
    auto [tx, rx] = unbounded_channel<Job>();
    jobs_.emplace(std::move(tx));
    thread_ = std::jthread([&services, rx = std::move(rx), client = HttpClient(services.client->options())]() mutable {
      while (std::optional<Job> job = rx.recv()) {
        try {
          job->answer.set_value(check_hashes_batch(*job->hashes, client, *services.config, *services.health));
        } catch (...) {
          job->answer.set_exception(std::current_exception());
        }
      }
    });
  }
  ~Worker() {
    jobs_.reset();  // the thread ends after the job in hand
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::future<Result<IntelHitList>> start(const std::vector<std::string>& hashes) {
    Job job{&hashes, {}};
    std::future<Result<IntelHitList>> answer = job.answer.get_future();
    if (!jobs_->send(std::move(job))) {
      // The thread ended early (it only ends once the channel closes): the check is made here instead.
      std::promise<Result<IntelHitList>> here;
      here.set_value(check_hashes_batch(hashes, *services_.client, *services_.config, *services_.health));
      return here.get_future();
    }
    return answer;
  }

 private:
  const ScanServices& services_;
  std::optional<Sender<Job>> jobs_;
  std::jthread thread_;  // declared last: it starts once the channel is in place and is joined first
};

CheckPipeline::CheckPipeline(const ScanServices& services, const ScanBatchKind& kind, std::size_t in_flight)
    : services_(services), kind_(kind), in_flight_(in_flight == 0 ? 1 : in_flight) {}

CheckPipeline::~CheckPipeline() {
  // The workers end and are joined before the batches their jobs point into go.
  workers_.clear();
}

void CheckPipeline::submit(std::vector<PendingItem> items) {
  if (items.empty()) return;
  if (pending_.size() >= in_flight_) handle_oldest();
  // Round robin: the worker of the batch handed in `in_flight_` batches ago, whose answer is handled by now.
  std::size_t slot = next_worker_++ % in_flight_;
  if (slot == workers_.size()) {
    try {
      workers_.push_back(std::make_unique<Worker>(services_));
    } catch (const std::system_error&) {
      // No thread to be had: the workers there are carry on alone, and with none the batch is checked here.
      if (workers_.empty()) {
        flush_scan_batch(items, services_, kind_);
        return;
      }
      in_flight_ = workers_.size();
      if (pending_.size() >= in_flight_) handle_oldest();
      slot = 0;
      next_worker_ = 1;
    }
  }
  Pending& batch = pending_.emplace_back(Pending{std::move(items), {}, {}});
  batch.hashes = batch_hash_list(batch.items);
  batch.answer = workers_[slot]->start(batch.hashes);
}

void CheckPipeline::finish() {
  while (!pending_.empty()) handle_oldest();
}

void CheckPipeline::handle_oldest() {
  Pending& oldest = pending_.front();
  Result<IntelHitList> checked = oldest.answer.get();  // a check that threw rethrows here, as it would unpiped
  handle_scan_batch(oldest.items, oldest.hashes, std::move(checked), services_, kind_);
  pending_.pop_front();
}

}  // namespace qm
