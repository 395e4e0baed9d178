// Live sessions: audio fed to the library's stream interface for models that stream, or buffered
// and transcribed in pieces cut at silence for the others; level and text events as audio arrives,
// one result at the end.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "helper/bindings/stream.h"
#include "helper/overload.h"
#include "helper/pieces.h"
#include "helper/process_log.h"
#include "helper/shaping.h"
#include "helper/text.h"
#include "helper/user_errors.h"
#include "helper/worker.h"
#include "helper/worker_state.h"

namespace vorn {
namespace {

constexpr double k_rate = static_cast<double>(pieces::k_sample_rate);
constexpr auto k_level_interval = std::chrono::milliseconds(100);
constexpr auto k_packet_wait = std::chrono::milliseconds(100);
constexpr size_t k_final_flush_minimum = 8000; // a shorter rest at the end is not transcribed

// What the next wait on the live channel brought.
struct NextPcm {
    enum class Kind { samples, end, abort, timeout } kind = Kind::timeout;
    std::vector<float> samples;
    std::string message; // of an abort
};

// A closed channel is reported as an abort, so both session loops end through the same branch when
// the channel closes; a timeout keeps the default kind and an empty packet.
NextPcm next_pcm(Receiver<LiveMsg> &live) {
    LiveMsg msg;
    switch (live.recv_for(k_packet_wait, msg)) {
    case RecvStatus::timeout:
        return {};
    case RecvStatus::closed:
        return {NextPcm::Kind::abort, {}, "app exited"};
    case RecvStatus::item:
        break;
    }
    return std::visit(Overload{
                          [](LiveMsg::Pcm &p) {
                              return NextPcm{NextPcm::Kind::samples, std::move(p.samples), {}};
                          },
                          [](LiveMsg::End &) {
                              return NextPcm{NextPcm::Kind::end, {}, {}};
                          },
                          [](LiveMsg::Abort &a) {
                              return NextPcm{NextPcm::Kind::abort, {}, std::move(a.message)};
                          },
                      },
                      msg.value);
}

// A packet with a NaN or infinite sample is dropped with a log line; the session goes on without it.
bool drop_if_not_finite(const std::vector<float> &samples) {
    // An empty packet counts as finite and is kept, since std::all_of is true for an empty range.
    if (std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) return false;
    plog::warn("speech: dropped a live packet of " + std::to_string(samples.size()) +
               " samples holding a non-finite sample");
    return true;
}

// Resets the stream on every way out, which also frees the model for other runs.
class StreamReset {
  public:
    explicit StreamReset(velora::streaming::Stream &stream) : stream_(stream) {}
    ~StreamReset() { stream_.reset(); }
    StreamReset(const StreamReset &) = delete;
    StreamReset &operator=(const StreamReset &) = delete;

  private:
    velora::streaming::Stream &stream_;
};

} // namespace

// State of one live session while it runs.
struct Worker::LiveSession {
    // The piece length caps both window limits: with 100000 samples the forced cut comes at 100000
    // instead of 144000, and the minimum stays 64000.
    LiveSession(Receiver<LiveMsg> &live_channel, SttSlot &user_slot, TimestampLevel model_level, size_t piece)
        : live(live_channel), slot(user_slot), level(model_level), window(pieces::live_window(piece)) {}

    Receiver<LiveMsg> &live;
    SttSlot &slot;
    velora_types::session::RunOptions run_options;
    TimestampLevel level;      // the model's own
    pieces::LiveWindow window; // chunked mode
    Clock::time_point started;
    Clock::time_point last_level;

    // Gathered for the result.
    std::string text;
    std::optional<std::string> language;
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptWord> words;
    double audio_seconds = 0;
};

// Closes the channel on the early error returns too, before the reply goes out; an empty error
// means success, and in that case run_live has already sent Done.
void Worker::live(Job::LiveStart &job) {
    std::optional<ReplyError> error = run_live(job);
    job.live.close();
    reply(std::move(error));
}

std::optional<ReplyError> Worker::run_live(Job::LiveStart &job) {
    Slots &slots = *slots_;
    if (!slots.user) return ReplyError{ReplyError::NoSpeechModel{}};
    SttSlot &slot = *slots.user;
    auto caps = slot.model.capabilities();
    if (!caps) return map_err(caps.error());
    // The session's limit wins when it is at least 1 ms, otherwise the model's applies; if that is
    // below 1, the piece gets the largest size.
    const size_t piece =
        pieces::piece_samples(pieces::effective_max_ms(session_max_ms(slot.session), caps->max_audio_ms));

    LiveSession session(job.live, slot, level_of_kind(caps->timestamp_kind), piece);
    // An empty language string is treated like a missing one, leaving the option unset.
    if (job.language && !job.language->empty()) session.run_options.language = job.language;
    session.run_options.task = VELORA_TASK_TRANSCRIBE;
    session.run_options.timestamps = library_kind(session.level);
    session.started = Clock::now();

    const bool streaming = caps->streaming;
    std::optional<ReplyError> error = streaming ? live_streaming(session) : live_chunked(session);
    if (error) return error;

    // When the model gives words, segments are rebuilt from them and replace those gathered from
    // the library.
    if (!session.words.empty()) session.segments = pure::segments_from_words(session.words);
    plog::info("speech: live session " + fixed(session.audio_seconds, 1) + "s (" +
               (streaming ? "streaming" : "chunked") + "), " + std::to_string(session.segments.size()) + " segments, " +
               std::to_string(session.words.size()) + " words");
    session.live.close();
    TranscribeResult result;
    result.text = std::move(session.text);
    result.language = std::move(session.language);
    result.timestamps = session.level;
    result.segments = std::move(session.segments);
    result.words = std::move(session.words);
    // The elapsed time counts from before the session loop starts, so it includes the waits for
    // packets.
    result.stats = {session.audio_seconds, whole_ms_since(session.started), 1.0, 0};
    send(FromHelper{FromHelper::Live{LiveEvent{LiveEvent::Done{std::move(result)}}}});
    return std::nullopt;
}

void Worker::send_started(LiveSession &session) {
    send(FromHelper{FromHelper::Live{LiveEvent{LiveEvent::Started{}}}});
    session.last_level = Clock::now();
}

void Worker::send_level(LiveSession &session, const std::vector<float> &samples) {
    const Clock::time_point now = Clock::now();
    // The level covers the current packet alone; skipped ones are not averaged in. With packets
    // every 40 ms after Started, those at 40 and 80 ms are skipped and the one at 120 ms is sent.
    if (now - session.last_level < k_level_interval) return;
    session.last_level = now;
    send(FromHelper{FromHelper::Live{LiveEvent{LiveEvent::Level{pieces::packet_rms(samples.data(), samples.size())}}}});
}

// Feeds packets to the library as they come and sends text when an update reports a change; the
// final transcript is read at the end item.
std::optional<ReplyError> Worker::live_streaming(LiveSession &session) {
    auto opened = session.slot.session.stream(session.run_options);
    if (!opened) return map_err(opened.error());
    velora::streaming::Stream &stream = opened.value();
    // Declared after `opened`, so it is destroyed first and resets the stream while that still
    // exists.
    StreamReset reset(stream);
    send_started(session);
    size_t fed = 0;
    for (;;) {
        NextPcm next = next_pcm(session.live);
        switch (next.kind) {
        case NextPcm::Kind::timeout:
            continue;
        case NextPcm::Kind::abort:
            return ReplyError::speech(std::move(next.message));
        case NextPcm::Kind::samples: {
            // Checked before the level is computed, because one NaN sample would make the packet's
            // RMS NaN.
            if (drop_if_not_finite(next.samples)) continue;
            send_level(session, next.samples);
            // An empty packet carries nothing to feed (the library refuses a feed of no samples).
            if (next.samples.empty()) continue;
            auto update = stream.feed(next.samples.data(), next.samples.size());
            if (!update) return map_err(update.error());
            // Counts just the samples the library accepted, so dropped packets do not advance the
            // time sent with the text: 24000 samples at 16 kHz give 1.5 s.
            fed += next.samples.size();
            if (!update->changed) continue;
            auto text = stream.text();
            // Failing to read interim text costs one event; the session carries on.
            if (!text) continue;
            send(FromHelper{FromHelper::Live{LiveEvent{LiveEvent::Text{
                std::move(text->committed), std::move(text->tail), static_cast<double>(fed) / k_rate}}}});
            continue;
        }
        case NextPcm::Kind::end: {
            auto update = stream.finalize();
            if (!update) return map_err(update.error());
            const velora_types::result::Transcript transcript = session.slot.session.materialize_run();
            // One stream spans the whole session, so its times need no offset; the chunked path
            // has to shift each piece.
            auto [segments, words] = pure::convert(transcript, 0.0);
            session.segments = std::move(segments);
            session.words = std::move(words);
            session.text = std::string(text::trim(transcript.text));
            if (transcript.language && !transcript.language->empty()) session.language = transcript.language;
            session.audio_seconds = static_cast<double>(fed) / k_rate;
            return std::nullopt;
        }
        }
    }
}

// Collects packets until a piece can be cut, then transcribes it in place, so no packet is taken
// from the channel during a run. Outside flush, consumed + buffer.size() is the total of accepted
// samples.
std::optional<ReplyError> Worker::live_chunked(LiveSession &session) {
    send_started(session);
    std::vector<float> buffer;
    size_t consumed = 0;
    std::vector<std::string> texts;

    // Transcribes the first n buffered samples; they leave the buffer whatever happens. A piece whose
    // decoding began repeating itself is dropped with a log line, and the session goes on.
    auto flush = [&](size_t n) -> std::optional<ReplyError> {
        std::vector<float> piece(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
        auto transcript =
            silent_if_too_short(session.slot.session.run(piece.data(), piece.size(), session.run_options));
        if (!transcript && transcript.error().kind() == velora::error::Kind::output_repeating) {
            plog::warn("speech: dropped a live piece of " + std::to_string(n) +
                       " samples: " + transcript.error().text());
            // Dropped samples still count, otherwise the times of later pieces would slip back by
            // the length of this one.
            consumed += n;
            return std::nullopt;
        }
        if (!transcript) return map_err(transcript.error());
        // Taken before consumed grows, so it is the piece's start: after a first piece of 144000
        // samples the second starts at 9.0 s.
        const double offset = static_cast<double>(consumed) / k_rate;
        consumed += n;
        auto [segments, words] = pure::convert(*transcript, offset);
        session.segments.insert(session.segments.end(), segments.begin(), segments.end());
        session.words.insert(session.words.end(), words.begin(), words.end());
        // The first piece that names a language settles it for the session; later ones are
        // ignored.
        if (!session.language && transcript->language && !transcript->language->empty())
            session.language = transcript->language;
        const std::string_view text = text::trim(transcript->text);
        if (!text.empty()) texts.emplace_back(text);
        return std::nullopt;
    };

    for (;;) {
        NextPcm next = next_pcm(session.live);
        switch (next.kind) {
        case NextPcm::Kind::timeout:
            continue;
        case NextPcm::Kind::abort:
            return ReplyError::speech(std::move(next.message));
        case NextPcm::Kind::samples: {
            if (drop_if_not_finite(next.samples)) continue;
            send_level(session, next.samples);
            buffer.insert(buffer.end(), next.samples.begin(), next.samples.end());
            // Zero means keep buffering. A full window is cut at its length; a shorter buffer that
            // has reached the minimum is cut in the middle of the quietest 160 ms of its last 2 s,
            // if that is silent enough. With 70000 samples the search starts at 38000, and a
            // quietest run at frame 40 gives 38000 + 12800 + 1280 = 52080, leaving 17920 for the
            // next piece.
            const size_t n = pieces::live_flush_length(buffer.data(), buffer.size(), session.window);
            if (n == 0) continue;
            if (auto error = flush(n)) return error;
            // Each event carries the whole text so far with an empty tail; its time includes audio
            // still waiting in the buffer.
            send(FromHelper{FromHelper::Live{LiveEvent{
                LiveEvent::Text{join_texts(texts), "", static_cast<double>(consumed + buffer.size()) / k_rate}}}});
            continue;
        }
        case NextPcm::Kind::end: {
            // A rest of 7999 samples is left out of the text, yet still counts in audio_seconds
            // below.
            if (buffer.size() >= k_final_flush_minimum)
                if (auto error = flush(buffer.size())) return error;
            session.text = join_texts(texts);
            session.audio_seconds = static_cast<double>(consumed + buffer.size()) / k_rate;
            return std::nullopt;
        }
        }
    }
}

} // namespace vorn
