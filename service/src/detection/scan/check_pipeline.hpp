// The deep scan's batches checked a few at a time: each batch's hash check runs on a worker thread of its own while
// the scan goes on, and the answers are handled (bloom fallback, hit lines, findings report) on the caller's thread
// strictly in the order the batches were handed in, so everything a scan prints and reports comes out as it would
// with one check at a time. A warm rescan then waits about one round trip per kDeepScanChecksInFlight batches.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "detection/intel/hashing.hpp"
#include "detection/scan/scan_batch.hpp"
#include "detection/scan/scan_services.hpp"
#include "qm/base/error.hpp"

namespace qm {

inline constexpr std::size_t kDeepScanChecksInFlight = 4;

class CheckPipeline {
 public:
  // Up to `in_flight` (at least 1) checks at a time through `services` (its client's options, its configuration and
  // connectivity health); the answers handled as `kind`. Workers are started as the batches need them.
  CheckPipeline(const ScanServices& services, const ScanBatchKind& kind,
                std::size_t in_flight = kDeepScanChecksInFlight);
  // Batches still out are dropped unhandled: each worker ends after its current check (the client's time-out
  // bounds it) and is joined.
  ~CheckPipeline();
  CheckPipeline(const CheckPipeline&) = delete;
  CheckPipeline& operator=(const CheckPipeline&) = delete;

  // Starts the batch's check; when every worker is busy, first waits for the oldest batch and handles it. An empty
  // batch is left out.
  void submit(std::vector<PendingItem> items);
  // Waits for and handles every batch still out, oldest first.
  void finish();

 private:
  class Worker;
  struct Pending {
    std::vector<PendingItem> items;
    std::vector<std::string> hashes;
    std::future<Result<IntelHitList>> answer;
  };
  void handle_oldest();

  const ScanServices& services_;
  ScanBatchKind kind_;
  std::size_t in_flight_;
  std::size_t next_worker_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<Pending> pending_;  // oldest first
};

}  // namespace qm
