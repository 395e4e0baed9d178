// The offline transcription job: pieces cut at quiet points, partial and progress events, speaker
// labels from the diarizer slot, regrouped segments and the result.
#include <algorithm>
#include <cmath>
#include <map>

#include "helper/pieces.h"
#include "helper/process_log.h"
#include "helper/shaping.h"
#include "helper/text.h"
#include "helper/user_errors.h"
#include "helper/worker.h"
#include "helper/worker_state.h"

namespace vorn {
namespace {

// The diarize options of the slot's family: the very-high-latency preset of its own extension kind,
// since a diarizer refuses another family's record.
velora_types::family::DiarizeExtension diarize_extension(const DiarizerSlot &slot) {
    // Any other architecture name gets the Sortformer record.
    if (slot.model.arch() == "nemotron3_diar") return velora_types::family::Nemotron3Diarize{1};
    return velora_types::family::SortformerDiarize{1};
}

// A double, so that dividing a sample index by it keeps fractions of a second.
constexpr double k_rate = static_cast<double>(pieces::k_sample_rate);

// Clears the session's abort callback on every way out of the block.
template <class S> class AbortScope {
  public:
    // Holds a reference to the session, which must outlive the scope. While the scope lives,
    // setting the flag can stop a run already under way.
    AbortScope(S &session, CancelFlag flag) : session_(session) { session_.set_abort_flag(std::move(flag)); }
    ~AbortScope() { session_.clear_abort_flag(); }
    AbortScope(const AbortScope &) = delete;
    AbortScope &operator=(const AbortScope &) = delete;

  private:
    S &session_;
};

// Turns milliseconds into seconds and negative speaker numbers into 0. The order by start matters
// to the speaker assignment, which takes its first fallback from the front span and breaks ties by
// position.
std::vector<SpeakerSpan> sorted_spans(const std::vector<velora_types::result::SpeakerSegment> &segments) {
    std::vector<SpeakerSpan> spans;
    spans.reserve(segments.size());
    for (const auto &s : segments)
        spans.push_back({static_cast<double>(s.start_ms) / 1000.0, static_cast<double>(s.end_ms) / 1000.0,
                         static_cast<uint32_t>(std::max<int32_t>(s.speaker, 0))});
    // Millisecond starts are finite, so ordinary comparison is a total order here.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const SpeakerSpan &a, const SpeakerSpan &b) { return a.start < b.start; });
    return spans;
}

// Numbers speakers 0, 1, 2, ... in order of first appearance (segments first, then words), keeps
// only the spans of speakers that appear; returns the number of speakers.
uint32_t renumber_speakers(std::vector<TranscriptSegment> &segments, std::vector<TranscriptWord> &words,
                           std::vector<SpeakerSpan> &spans) {
    std::map<uint32_t, uint32_t> order;
    auto note = [&](const std::optional<uint32_t> &speaker) {
        // emplace leaves a known speaker alone, so a new number is used up only at a first
        // appearance: speakers 3, 1, 3 map 3 to 0 and 1 to 1.
        if (speaker) order.emplace(*speaker, static_cast<uint32_t>(order.size()));
    };
    for (const auto &s : segments)
        note(s.speaker);
    for (const auto &w : words)
        note(w.speaker);
    auto renumber = [&](std::optional<uint32_t> &speaker) {
        // at() finds every speaker, because the same two lists were noted in full just before.
        if (speaker) speaker = order.at(*speaker);
    };
    for (auto &s : segments)
        renumber(s.speaker);
    for (auto &w : words)
        renumber(w.speaker);
    std::vector<SpeakerSpan> kept;
    for (const auto &span : spans) {
        auto it = order.find(span.speaker);
        // A speaker who has spans but was given no segment or word is dropped, so the spans match
        // the returned count.
        if (it == order.end()) continue;
        kept.push_back({span.start, span.end, it->second});
    }
    spans = std::move(kept);
    return static_cast<uint32_t>(order.size());
}

} // namespace

// The one reply of the job. On success it follows the Done event; on failure or cancellation,
// partial events may already have gone out.
void Worker::transcribe(Job::Transcribe &job) { reply(run_transcription(job)); }

std::optional<ReplyError> Worker::run_transcription(Job::Transcribe &job) {
    Slots &slots = *slots_;
    const TranscribeOptions &options = job.options;
    // The slot is looked up when the job runs, not when it was queued, so a load handled in
    // between decides which model is used.
    std::optional<SttSlot> &slot = options.slot == SpeechSlot::dictation ? slots.dictation : slots.user;
    if (!slot) return ReplyError{ReplyError::NoSpeechModel{}};
    // Catches a model swapped while the job waited; without an expected id, whatever the slot
    // holds is used.
    if (options.expect_model_id && *options.expect_model_id != slot->id) {
        plog::info("speech: the slot holds " + slot->id + ", the run expected " + *options.expect_model_id);
        return ReplyError::speech("The speech model changed. Start again to use the model now loaded.");
    }
    // Checked before any audio is processed, so a missing diarizer does not surface only after a
    // long transcription.
    if (options.diarize && !slots.diarizer) return ReplyError{ReplyError::NoDiarizer{}};

    auto caps = slot->model.capabilities();
    if (!caps) return map_err(caps.error());
    // The piece length takes account of both the session's limit and the model's own.
    const size_t piece =
        pieces::piece_samples(pieces::effective_max_ms(session_max_ms(slot->session), caps->max_audio_ms));
    const TimestampLevel model_level = level_of_kind(caps->timestamp_kind);
    // A request can lower the model's level but not raise it: words asked of a segment-only model
    // stay at segment. std::min needs the enumerators to rank from least to most detailed.
    const TimestampLevel level = options.timestamps ? std::min(model_level, *options.timestamps) : model_level;
    const bool translate = options.task && *options.task == "translate";
    if (translate && !caps->translate)
        return ReplyError::speech("this model cannot translate; pick Whisper for translation");

    velora_types::session::RunOptions run_options;
    // An empty language is treated like a missing one and left unset.
    if (options.language && !options.language->empty()) run_options.language = options.language;
    run_options.task = translate ? VELORA_TASK_TRANSLATE : VELORA_TASK_TRANSCRIBE;
    run_options.timestamps = library_kind(level);

    const std::vector<float> &pcm = job.pcm;
    const size_t total = pcm.size();
    const double audio_seconds = static_cast<double>(total) / k_rate;
    // Taken before the first piece, so the duration reported at the end includes the diarizer's
    // time.
    const Clock::time_point started = Clock::now();

    std::vector<std::string> texts;
    std::vector<TranscriptSegment> segments;
    std::vector<TranscriptWord> words;
    std::optional<std::string> language;
    const CancelFlag &cancel = job.cancel;
    auto cancelled = [&] { return cancel->load(std::memory_order_acquire); };
    // A run cancelled while it waited in the queue is dropped, an empty recording too.
    if (cancelled()) return ReplyError{ReplyError::Cancelled{}};
    {
        // The inner block ends the scope after the last piece, so the speech session's callback is
        // cleared before the diarizer sets its own.
        AbortScope<velora::session::Session> abort(slot->session, cancel);
        // Each round starts where the last one was cut, so pieces neither overlap nor leave gaps.
        // The loop relies on every cut lying beyond start.
        for (size_t start = 0; start < total;) {
            // Covers a cancellation between two pieces; one that comes during a run reaches the
            // library through the abort flag.
            if (cancelled()) return ReplyError{ReplyError::Cancelled{}};
            const size_t cut = pieces::offline_cut(pcm.data(), total, start, piece);
            // A piece too short for the model, such as a brief tail, counts as silence instead of
            // failing the whole job.
            auto transcript = silent_if_too_short(slot->session.run(pcm.data() + start, cut - start, run_options));
            if (!transcript) return map_err(transcript.error());
            // The library's times count from the start of the piece; the offset moves them to the
            // recording's time line.
            auto [piece_segments, piece_words] = pure::convert(*transcript, static_cast<double>(start) / k_rate);
            // The first piece that reports a language decides it for the whole result.
            if (!language && transcript->language && !transcript->language->empty()) language = transcript->language;
            const std::string_view text = text::trim(transcript->text);
            if (!text.empty()) texts.emplace_back(text);
            // Partials go out before diarization and regrouping, so they carry no speakers and
            // their segments can differ from the final ones.
            send(FromHelper{FromHelper::Event{TranscribeEvent{TranscribeEvent::Partial{piece_segments, piece_words}}}});
            segments.insert(segments.end(), piece_segments.begin(), piece_segments.end());
            words.insert(words.end(), piece_words.begin(), piece_words.end());
            // Sent for silent pieces as well, since it counts audio processed up to the cut and
            // not text found.
            send(FromHelper{FromHelper::Event{
                TranscribeEvent{TranscribeEvent::Progress{static_cast<double>(cut) / k_rate, audio_seconds}}}});
            start = cut;
        }
    }

    std::vector<SpeakerSpan> spans;
    uint64_t diarize_ms = 0;
    if (options.diarize) {
        send(FromHelper{FromHelper::Event{TranscribeEvent{TranscribeEvent::Stage{"speakers"}}}});
        const Clock::time_point diarize_started = Clock::now();
        using SpeakerSegments = std::vector<velora_types::result::SpeakerSegment>;
        // The lambda bounds the abort scope and gives its several exits one result to check.
        velora::Result<SpeakerSegments> result = [&]() -> velora::Result<SpeakerSegments> {
            // No audio, or too little for the diarizer: nobody speaks.
            if (total == 0) return SpeakerSegments{};
            AbortScope<velora::diarize::DiarizeSession> abort(slots.diarizer->session, cancel);
            // Runs over the whole recording at once, so the spans need no offset and speaker
            // numbers need no matching between pieces.
            auto segments = slots.diarizer->session.run(pcm.data(), total, diarize_extension(*slots.diarizer));
            if (!segments && segments.error().kind() == velora::error::Kind::input_too_short) return SpeakerSegments{};
            return segments;
        }();
        // A cancellation during diarization arrives here as an aborted run, which map_err turns
        // into the cancelled reply.
        if (!result) return map_err(result.error());
        spans = sorted_spans(*result);
        diarize_ms = whole_ms_since(diarize_started);
        // Words are labelled when there are any, and the segments then get their speakers through
        // the regrouping below. Segments are labelled directly only when the model gave no words.
        if (!words.empty())
            pure::assign_speakers_to_words(words, spans);
        else
            pure::assign_speakers_to_segments(segments, spans);
    }
    // Must follow the labelling, because a change of speaker closes a group. It also applies
    // without diarization: whenever words exist, they replace the library's own segments.
    if (!words.empty()) segments = pure::segments_from_words(words);
    uint32_t speaker_count = 0;
    // Runs on the regrouped segments, so speaker 0 is the first one met in the list that is sent.
    if (options.diarize) speaker_count = renumber_speakers(segments, words, spans);

    const uint64_t duration_ms = whole_ms_since(started);
    // Speed relative to playback: 60 seconds of audio in 2000 ms gives 30. A duration of 0 ms
    // gives 0 instead of a division by zero.
    const double realtime = duration_ms == 0 ? 0.0 : audio_seconds / (static_cast<double>(duration_ms) / 1000.0);
    if (job.preview) {
        if (plog::level_enabled(plog::Level::debug))
            plog::debug("speech: preview " + fixed(audio_seconds, 1) + "s in " + std::to_string(duration_ms) + " ms (" +
                        fixed(realtime, 0) + "x)");
    } else if (plog::level_enabled(plog::Level::info)) {
        // The counts are read here, before the lists are moved into the result. The level test
        // above spares building the text when it would not be logged.
        plog::info("speech: transcribed " + fixed(audio_seconds, 1) + "s in " + std::to_string(duration_ms) + " ms (" +
                   fixed(realtime, 0) + "x), " + std::to_string(segments.size()) + " segments, " +
                   std::to_string(words.size()) + " words, " + std::to_string(speaker_count) + " speakers");
    }

    TranscribeResult result;
    result.text = join_texts(texts);
    result.language = std::move(language);
    // The level actually used, which can be lower than the one requested.
    result.timestamps = level;
    result.segments = std::move(segments);
    result.words = std::move(words);
    result.speakers = std::move(spans);
    result.speaker_count = speaker_count;
    result.stats = {audio_seconds, duration_ms, realtime, diarize_ms};
    send(FromHelper{FromHelper::Event{TranscribeEvent{TranscribeEvent::Done{std::move(result)}}}});
    return std::nullopt;
}

} // namespace vorn
