// The worker thread "speech-worker": the one thread that talks to the library. It owns the model
// slots (user, dictation, diarizer) and takes the jobs of the job channel one at a time, in arrival
// order; every job ends with exactly one reply, sent through the shared protocol writer. Loads and
// unloads send the status just before their reply.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "helper/frame.h"
#include "helper/jobs.h"

namespace vorn {

class Worker {
  public:
    explicit Worker(std::shared_ptr<ProtocolWriter> writer);
    Worker(Worker &&) noexcept;
    ~Worker();

    // Takes jobs until the channel is closed and empty, then logs "speech helper: worker exiting"
    // and releases every slot.
    void run(Receiver<Job> jobs);

    // The status payload of the slots as they are now.
    SpeechStatus status() const;

  private:
    struct Slots;
    struct LiveSession;

    void load(Job::Load &job);
    void unload(const Job::Unload &job);
    void transcribe(Job::Transcribe &job);
    void live(Job::LiveStart &job);
    void release_slots();

    // The job bodies; the error of the reply, nothing on success.
    std::optional<ReplyError> run_transcription(Job::Transcribe &job);
    std::optional<ReplyError> run_live(Job::LiveStart &job);
    std::optional<ReplyError> live_streaming(LiveSession &session);
    std::optional<ReplyError> live_chunked(LiveSession &session);
    void send_started(LiveSession &session);
    void send_level(LiveSession &session, const std::vector<float> &samples);

    void send(const FromHelper &message);
    void send_status();
    void reply(std::optional<ReplyError> error);

    std::unique_ptr<Slots> slots_;
    std::shared_ptr<ProtocolWriter> writer_;
};

} // namespace vorn
