// Worker job loop, the model slots, load, unload and status.
#include "helper/worker.h"
#include "helper/overload.h"

#include <cstdio>

#include "helper/process_log.h"
#include "helper/user_errors.h"
#include "helper/worker_state.h"

namespace vorn {

// The application knows three levels, so the library's kinds are folded: automatic counts as
// segment, token as word, and an unknown value as none.
TimestampLevel level_of_kind(int32_t kind) {
    switch (kind) {
    case VELORA_TIMESTAMPS_AUTO:
    case VELORA_TIMESTAMPS_SEGMENT:
        return TimestampLevel::segment;
    case VELORA_TIMESTAMPS_WORD:
    case VELORA_TIMESTAMPS_TOKEN:
        return TimestampLevel::word;
    default:
        return TimestampLevel::none;
    }
}

// Reverse of level_of_kind for the three levels: converting a level to a kind and back gives the
// same level.
int32_t library_kind(TimestampLevel level) {
    switch (level) {
    case TimestampLevel::segment:
        return VELORA_TIMESTAMPS_SEGMENT;
    case TimestampLevel::word:
        return VELORA_TIMESTAMPS_WORD;
    case TimestampLevel::none:
        break;
    }
    return VELORA_TIMESTAMPS_NONE;
}

std::optional<SttCapabilities> capabilities_of(const velora::model::Model &model) {
    auto caps = model.capabilities();
    // A failed query is not an error for the status: the model is still listed by its id, just
    // without capabilities.
    if (!caps) return std::nullopt;
    SttCapabilities out;
    out.languages = std::move(caps->languages);
    out.supports_language_detect = caps->lang_detect;
    out.supports_translate = caps->translate;
    out.supports_streaming = caps->streaming;
    out.timestamps = level_of_kind(caps->timestamp_kind);
    return out;
}

std::optional<int64_t> session_max_ms(const velora::session::Session &session) {
    auto limits = session.limits();
    // A failed query reads as no known limit, which leaves the model's own limit to the caller.
    if (!limits) return std::nullopt;
    return limits->max_audio_ms;
}

uint64_t whole_ms_since(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    // Guards the conversion to unsigned, where a negative time would turn into a huge number.
    // Fractions are cut off, so 1999.9 ms gives 1999.
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Rounds to the given number of decimals, so 12.34 with 1 gives "12.3". snprintf cuts anything
// longer than the buffer.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string join_texts(const std::vector<std::string> &texts) {
    std::string out;
    for (const auto &t : texts) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

velora::Result<velora_types::result::Transcript>
silent_if_too_short(velora::Result<velora_types::result::Transcript> transcript) {
    // Only this kind becomes an empty transcript; every other error passes through for the caller
    // to map.
    if (!transcript && transcript.error().kind() == velora::error::Kind::input_too_short)
        return velora_types::result::Transcript{};
    return transcript;
}

Worker::Worker(std::shared_ptr<ProtocolWriter> writer)
    : slots_(std::make_unique<Slots>()), writer_(std::move(writer)) {}

// The move constructor and destructor are defaulted here because the header only declares Slots,
// and destroying the unique_ptr needs the complete type.
Worker::Worker(Worker &&) noexcept = default;
Worker::~Worker() = default;

void Worker::run(Receiver<Job> jobs) {
    // One job is finished before the next is taken, so jobs never compete for the slots and need
    // no lock on them. An empty optional from the channel ends the loop.
    while (std::optional<Job> job = jobs.recv()) {
        // std::visit needs a handler for every alternative, so a new kind of job does not compile
        // until it is added here.
        std::visit(Overload{
                       [&](Job::Load &j) { load(j); },
                       [&](Job::Unload &j) { unload(j); },
                       [&](Job::Transcribe &j) { transcribe(j); },
                       [&](Job::LiveStart &j) { live(j); },
                   },
                   job->value);
    }
    plog::info("speech helper: worker exiting");
    // Frees the models before run returns, without waiting for the worker to be destroyed.
    release_slots();
}

SpeechStatus Worker::status() const {
    const Slots &s = *slots_;
    SpeechStatus st;
    if (s.user) {
        st.stt_model_id = s.user->id;
        // Asked of the model anew for each status, not stored in the slot.
        st.stt = capabilities_of(s.user->model);
        st.resident_bytes += s.user->size_bytes;
    }
    if (s.diarizer) {
        st.diarizer_model_id = s.diarizer->id;
        st.resident_bytes += s.diarizer->size_bytes;
    }
    if (s.dictation) {
        st.dictation_model_id = s.dictation->id;
        st.dictation = capabilities_of(s.dictation->model);
        // A model shared with the user slot is counted once, through the user slot.
        if (!s.user || s.user->id != s.dictation->id) st.resident_bytes += s.dictation->size_bytes;
    }
    return st;
}

void Worker::release_slots() {
    // slots_ is null after the worker has been moved from.
    if (slots_) slots_->release();
}

void Worker::send(const FromHelper &message) { vorn::send(*writer_, message); }

void Worker::send_status() { send(FromHelper{FromHelper::Status{status()}}); }

// No error means success; the job handlers end with this call.
void Worker::reply(std::optional<ReplyError> error) { send(FromHelper{FromHelper::Reply{std::move(error)}}); }

void Worker::load(Job::Load &job) {
    Slots &s = *slots_;
    // Refused before any slot is touched, so the dictation model already loaded stays in place.
    if (job.role == SpeechRole::diarizer && job.slot == SpeechSlot::dictation) {
        send_status();
        reply(ReplyError::speech(job.id + " is not a speech-to-text model, so it cannot be the dictation model"));
        return;
    }
    const bool diarizer = job.role == SpeechRole::diarizer;
    const bool dictation = !diarizer && job.slot == SpeechSlot::dictation;
    // The target slot is emptied first, whatever happens next.
    if (diarizer)
        s.diarizer.reset();
    else if (dictation)
        s.dictation.reset();
    else
        s.user.reset();

    const Clock::time_point started = Clock::now();
    auto fail = [&] {
        send_status();
        reply(ReplyError::speech(k_load_failed_text));
    };

    std::optional<velora::model::Model> model;
    bool shared = false;
    // Only the two speech slots can share. The slot being loaded was just emptied, so loading the
    // same id into it again reads the file unless the other slot holds that model.
    if (!diarizer) {
        const std::optional<SttSlot> &other = dictation ? s.user : s.dictation;
        if (other && other->id == job.id) {
            // Shares the weights only; a session of its own is still created below, so the two
            // slots keep separate sessions.
            model = other->model;
            shared = true;
        }
    }
    if (!model) {
        auto loaded = velora::model::Model::load(job.path);
        if (!loaded) {
            // The log gets the path and the library's text, while the user sees only the general
            // load message.
            plog::warn("speech: load " + job.path + ": " + loaded.error().text());
            return fail();
        }
        model = std::move(loaded.value());
    }

    if (diarizer) {
        // Created while model is still held locally. The slot is filled only after this succeeds,
        // so it never holds a model without a session.
        auto session = velora::diarize::DiarizeSession::create(*model);
        if (!session) {
            plog::warn("speech: diarize session for " + job.id + ": " + session.error().text());
            return fail();
        }
        if (plog::level_enabled(plog::Level::info)) {
            const float seconds = std::chrono::duration<float>(Clock::now() - started).count();
            plog::info("speech: loaded diarizer " + job.id + " in " + fixed(seconds, 1) + "s");
        }
        s.diarizer.emplace(DiarizerSlot{job.id, std::move(*model), std::move(session.value()), job.size_bytes});
    } else {
        auto session = velora::session::Session::create(*model);
        if (!session) {
            plog::warn("speech: session for " + job.id + ": " + session.error().text());
            return fail();
        }
        if (plog::level_enabled(plog::Level::info)) {
            const float seconds = std::chrono::duration<float>(Clock::now() - started).count();
            // Integer division, so the size is rounded down to whole megabytes. The line also
            // reads the model, so it has to come before the move into the slot.
            plog::info("speech: loaded " + job.id + " (" + std::to_string(job.size_bytes / 1048576) + " MB, " +
                       model->arch() + " on " + model->backend() + ") into the " + (dictation ? "dictation" : "user") +
                       " slot in " + fixed(seconds, 1) + "s" + (shared ? ", weights shared" : ""));
        }
        (dictation ? s.dictation : s.user)
            .emplace(SttSlot{job.id, std::move(*model), std::move(session.value()), job.size_bytes});
    }
    // The status goes out first, so the application already knows the new slots when the reply
    // arrives.
    send_status();
    reply(std::nullopt);
}

// Unloading an empty slot changes nothing and still succeeds. The job's slot is ignored for a
// diarizer, and a model shared by both speech slots stays loaded through the other one.
void Worker::unload(const Job::Unload &job) {
    Slots &s = *slots_;
    if (job.role == SpeechRole::diarizer)
        s.diarizer.reset();
    else if (job.slot == SpeechSlot::dictation)
        s.dictation.reset();
    else
        s.user.reset();
    send_status();
    reply(std::nullopt);
}

} // namespace vorn
