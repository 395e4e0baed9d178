// The worker thread "speech-worker": the one thread that talks to the library. It owns the model
// slots and takes the jobs of the job channel one at a time, in arrival order; every job ends with
// exactly one reply, sent through the shared protocol writer.
#pragma once

#include <memory>

#include "helper/frame.h"
#include "helper/jobs.h"

namespace vorn {

class Worker {
  public:
    Worker(CancelFlag cancel, CurrentRun current_run, std::shared_ptr<ProtocolWriter> writer);
    Worker(Worker &&) noexcept;
    ~Worker();

    // Takes jobs until the channel is closed and empty, then logs "speech helper: worker exiting"
    // and releases every slot.
    void run(Receiver<Job> jobs);

    // The status payload of the slots as they are now.
    SpeechStatus status() const;

  private:
    void load(Job::Load &job);
    void unload(const Job::Unload &job);
    void transcribe(Job::Transcribe &job);
    void live(Job::LiveStart &job);
    void release_slots();

    void send(const FromHelper &message);
    void send_status();
    void reply(std::optional<ReplyError> error);

    struct Slots;
    std::unique_ptr<Slots> slots_;
    CancelFlag cancel_;
    CurrentRun current_run_;
    std::shared_ptr<ProtocolWriter> writer_;
};

} // namespace vorn
