// Worker job loop and the handling of each job.
#include "helper/overload.h"
#include "helper/worker.h"

#include "helper/process_log.h"

namespace vorn {
namespace {

constexpr const char *kLoadFailed = "Could not load this speech model. Try again, or pick another one.";

} // namespace

// The three model slots. Model loading is not wired in yet: every slot stays empty.
struct Worker::Slots {};

Worker::Worker(CancelFlag cancel, CurrentRun current_run, std::shared_ptr<ProtocolWriter> writer)
    : slots_(std::make_unique<Slots>()), cancel_(std::move(cancel)), current_run_(std::move(current_run)),
      writer_(std::move(writer)) {}

Worker::Worker(Worker &&) noexcept = default;
Worker::~Worker() = default;

void Worker::run(Receiver<Job> jobs) {
    while (std::optional<Job> job = jobs.recv()) {
        std::visit(Overload{
                       [&](Job::Load &j) { load(j); },
                       [&](Job::Unload &j) { unload(j); },
                       [&](Job::Transcribe &j) { transcribe(j); },
                       [&](Job::LiveStart &j) { live(j); },
                   },
                   job->value);
    }
    plog::info("speech helper: worker exiting");
    release_slots();
}

SpeechStatus Worker::status() const { return SpeechStatus{}; }

void Worker::release_slots() { slots_ = std::make_unique<Slots>(); }

void Worker::send(const FromHelper &message) { vorn::send(*writer_, message); }

void Worker::send_status() { send(FromHelper{FromHelper::Status{status()}}); }

void Worker::reply(std::optional<ReplyError> error) { send(FromHelper{FromHelper::Reply{std::move(error)}}); }

void Worker::load(Job::Load &job) {
    if (job.role == SpeechRole::Diarizer && job.slot == SpeechSlot::Dictation) {
        send_status();
        reply(ReplyError::speech(job.id + " is not a speech-to-text model, so it cannot be the dictation model"));
        return;
    }
    send_status();
    reply(ReplyError::speech(kLoadFailed));
}

void Worker::unload(const Job::Unload &) {
    send_status();
    reply(std::nullopt);
}

void Worker::transcribe(Job::Transcribe &job) {
    clear_current_run(*current_run_, job.run);
    reply(ReplyError{ReplyError::NoSpeechModel{}});
}

void Worker::live(Job::LiveStart &job) {
    job.live.close();
    clear_current_run(*current_run_, job.run);
    reply(ReplyError{ReplyError::NoSpeechModel{}});
}

} // namespace vorn
