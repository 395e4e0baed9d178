// The cancel flags of the transcriptions that the main thread has queued, by run number, so that a
// cancel reaches its own run whether that run is running or still waiting in the job channel.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "helper/jobs.h"

namespace vorn {

class RunCancels {
  public:
    // A lowered flag for a new transcription of `run`. The job holds the flag; once the worker has
    // dropped the job, its entry is forgotten here.
    CancelFlag add(uint64_t run) {
        runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [](const Entry &e) { return e.second.expired(); }),
                    runs_.end());
        auto flag = std::make_shared<std::atomic<bool>>(false);
        runs_.emplace_back(run, flag);
        return flag;
    }

    // Raises the flag of every transcription of `run` not yet ended; run 0 names none.
    void cancel(uint64_t run) {
        if (run == 0) return;
        for (const Entry &e : runs_)
            if (e.first == run) raise(e);
    }

    // Raises every flag not yet ended.
    void cancel_all() {
        for (const Entry &e : runs_)
            raise(e);
    }

  private:
    using Entry = std::pair<uint64_t, std::weak_ptr<std::atomic<bool>>>;

    static void raise(const Entry &e) {
        if (CancelFlag flag = e.second.lock()) flag->store(true, std::memory_order_release);
    }

    std::vector<Entry> runs_;
};

} // namespace vorn
