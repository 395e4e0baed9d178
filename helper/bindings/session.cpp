// Recognition sessions: creation, runs and result reading.
#include "helper/bindings/session.h"

#include "helper/bindings/convert.h"
#include "helper/bindings/run_params.h"

namespace velora::session {

Result<Session> Session::create(const model::Model &model) {
    velora_session_params params;
    velora_session_params_init(&params);
    velora_session *handle = nullptr;
    const velora_status st = velora_session_init(model.handle(), &params, &handle);
    if (st != VELORA_OK) {
        // No Session exists yet to own whatever the failed init stored in `handle`, so it is
        // handed to the free function here.
        velora_session_free(handle);
        return error::error_for_status(st, "session init");
    }
    // The session receives the shared model state together with the handle; run() and stream()
    // later use that state's mutex and stream flag.
    return Result<Session>(Session(model.inner(), handle));
}

Result<velora_types::session::SessionLimits> Session::limits() const {
    velora_session_limits l;
    velora_session_limits_init(&l);
    const velora_status st = velora_session_get_limits(handle_, &l);
    if (st != VELORA_OK) return error::error_for_status(st, "session limits");
    return velora_types::session::SessionLimits{l.n_ctx, l.max_audio_ms, l.kv_bytes};
}

Result<velora_types::result::Transcript> Session::run(const float *pcm, size_t n_samples,
                                                      const velora_types::session::RunOptions &options) {
    // `built` stays in scope until run() returns, so the strings and arrays that its params point
    // to outlive the velora_run call.
    Result<BuiltRun> built = build_run_params(options);
    if (!built) return std::move(built.error());
    // The sample count is cast to int32_t for the library, so a larger count is refused here,
    // before the model is locked.
    if (auto e = types::check_length(n_samples)) return std::move(*e);
    velora_status st;
    {
        // The flag test and the run share one hold of the mutex. Session::stream() sets the flag
        // under the same mutex, so no stream can begin between the test and the end of the run.
        // Runs from other sessions on this model wait here.
        std::lock_guard<std::mutex> lock(model_->mutex);
        if (model_->stream_active)
            return error::model_busy("a stream is active on this model; finish or drop it before run()");
        st = velora_run(handle_, pcm, static_cast<int32_t>(n_samples), &built->params);
    }
    if (st == VELORA_OK) return materialize_run();
    // These three statuses still leave a result worth reading, so the transcript is attached to
    // the error. Any other failure returns the bare error without reading the session.
    if (st == VELORA_ERR_ABORTED || st == VELORA_ERR_OUTPUT_TRUNCATED || st == VELORA_ERR_OUTPUT_REPETITION) {
        error::Error e = error::error_for_status(st, "run");
        e.with_transcript(materialize_run());
        return e;
    }
    return error::error_for_status(st, "run");
}

// Reads the counts first, then copies each list through indexed getters. Text goes into
// std::string members, so the transcript holds no pointers into the session and stays usable after
// the next run.
velora_types::result::Transcript Session::materialize_run() const {
    using namespace velora_types::result;
    Transcript t;
    const int n_segments = velora_n_segments(handle_);
    const int n_speaker_segments = velora_n_speaker_segments(handle_);
    const int n_tokens = velora_n_tokens(handle_);
    const int n_words = velora_n_words(handle_);
    t.text = types::from_c(velora_full_text(handle_));
    t.raw_text = types::from_c(velora_raw_text(handle_));
    std::string language = types::from_c(velora_detected_language(handle_));
    // An empty string from the library becomes an absent language, so callers test the optional
    // and not the text.
    if (!language.empty()) t.language = std::move(language);
    t.timestamp_kind = types::timestamp_kind(velora_returned_timestamp_kind(handle_));

    // This loop and the three after it share one pattern: initialise a fresh record, ask for index
    // i, copy the fields. An entry that can't be read is skipped without a placeholder, so a list
    // may end up shorter than its count.
    for (int i = 0; i < n_segments; ++i) {
        velora_segment s;
        velora_segment_init(&s);
        if (velora_get_segment(handle_, i, &s) != VELORA_OK) continue;
        // Aggregate initialisation goes by position, so the order here must follow the members of
        // Segment; swapping two int32_t fields would still compile.
        t.segments.push_back(Segment{types::from_c(s.text), s.t0_ms, s.t1_ms, s.first_word, s.n_words, s.first_token,
                                     s.n_tokens, s.speaker});
    }
    for (int i = 0; i < n_speaker_segments; ++i) {
        velora_speaker_segment s;
        velora_speaker_segment_init(&s);
        if (velora_get_speaker_segment(handle_, i, &s) != VELORA_OK) continue;
        t.speaker_segments.push_back(SpeakerSegment{s.start_ms, s.end_ms, s.speaker, s.confidence});
    }
    for (int i = 0; i < n_tokens; ++i) {
        velora_token s;
        velora_token_init(&s);
        if (velora_get_token(handle_, i, &s) != VELORA_OK) continue;
        t.tokens.push_back(Token{types::from_c(s.text), s.id, s.p, s.t0_ms, s.t1_ms, s.segment, s.word});
    }
    for (int i = 0; i < n_words; ++i) {
        velora_word s;
        velora_word_init(&s);
        if (velora_get_word(handle_, i, &s) != VELORA_OK) continue;
        t.words.push_back(Word{types::from_c(s.text), s.t0_ms, s.t1_ms, s.segment, s.first_token, s.n_tokens});
    }
    velora_timings tm;
    velora_timings_init(&tm);
    // When timings can't be read, the transcript keeps its default zeros and the call still
    // succeeds.
    if (velora_get_timings(handle_, &tm) == VELORA_OK)
        t.timings = Timings{tm.load_ms, tm.frontend_ms, tm.encode_ms, tm.decode_ms};
    return t;
}

} // namespace velora::session
