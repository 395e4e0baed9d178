// The whisper run hook: the log-mel of the whole recording, walked in windows with a seek position;
// each window is encoded, decoded, cut into segments, and the seek advances to where its decode
// ended. Recordings of one window or less are padded to a full window.
#include <algorithm>
#include <cstring>

#include "arch/whisper/decode_window.h"
#include "arch/whisper/encode_window.h"
#include "arch/whisper/perf.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/run_validate.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_session.h"
#include "debug_dump.h"
#include "log.h"
#include "records.h"
#include "result_builder.h"

namespace velora {
namespace whisper {
namespace {

constexpr int64_t k_ms_per_frame = 10;

// What the finish step needs of the run so far.
struct RunTotals {
    // Ordinary text tokens, without timestamps or special ids; full_text is decoded from these.
    std::vector<int32_t> text_tokens;
    // The prefix followed by each window's consumed tokens, timestamps included; raw_text is
    // decoded from these.
    std::vector<int32_t> all_tokens;
    bool first_encoded = false;
    int64_t decode_start_us = 0;
};

// Runs at the normal end and also when the run is aborted between or inside windows, so an aborted
// run still leaves the text and segments of the windows finished so far. The segments must already
// be in the session, because finish_segments works on them together with full_text.
void finish_result(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, const RunTotals &totals) {
    // The clock starts when the first window's encoder returns, so decode_us also contains the
    // encoding of later windows. It is 0 if the run stopped before that point.
    s.decode_us = totals.first_encoded ? now_us() - totals.decode_start_us : 0;
    s.result.full_text = trim_blanks(m.vocab.decode(totals.text_tokens));
    s.result.timestamp_kind = finish_segments(s.result.segments, s.result.full_text, rs.timestamps);
    s.result.raw_text = whisper_decode_raw(m.vocab, totals.all_tokens, rs.ts_begin);
    s.result.result_valid = true;
    perf_report(s.perf);
}

// The log-mel of the recording, frame-major in the session; 0 or the failing status.
velora_status compute_mel(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, const float *pcm,
                          int n, int32_t &n_frames) {
    const int64_t t0 = now_us();
    // A recording of exactly n_samples_30 samples counts as short and is copied into a buffer of
    // the same size; one sample more takes the long path and is not padded.
    const bool short_form = n <= rs.n_samples_30;
    std::vector<float> padded;
    const float *samples = pcm;
    size_t count = static_cast<size_t>(n);
    if (short_form) {
        padded.assign(static_cast<size_t>(rs.n_samples_30), 0.0f);
        std::memcpy(padded.data(), pcm, static_cast<size_t>(n) * sizeof(float));
        samples = padded.data();
        count = padded.size();
    }
    std::vector<float> mel;
    int32_t n_mels = 0;
    n_frames = 0;
    const int32_t st = m.mel->compute(samples, count, mel, n_mels, n_frames, 0, 0);
    if (st != 0) {
        log_msg(VELORA_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return static_cast<velora_status>(st);
    }
    if (n_mels != rs.n_mels) {
        log_msg(VELORA_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, rs.n_mels);
        return VELORA_ERR_GGUF_LOAD;
    }
    // A padded recording must give exactly one window of frames. With more, the loop in
    // whisper_run would go on into a second window made of padding.
    if (short_form && n_frames != rs.n_max_frames) {
        log_msg(VELORA_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, rs.n_max_frames);
        return VELORA_ERR_GGUF_LOAD;
    }
    // The front end stores one mel band after another (c * n_frames + t), while the session stores
    // one frame after another (t * n_mels + c). The second layout lets whisper_run copy a window
    // from any seek position with a single memcpy. The max keeps a negative frame count from
    // turning into a huge size.
    s.mel.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(std::max(n_frames, 0)), 0.0f);
    for (int32_t c = 0; c < n_mels; ++c)
        for (int32_t t = 0; t < n_frames; ++t)
            s.mel[static_cast<size_t>(t) * n_mels + c] = mel[static_cast<size_t>(c) * n_frames + t];
    s.frontend_us = now_us() - t0;
    if (n_frames < 1) return VELORA_ERR_GGUF_LOAD;
    return VELORA_OK;
}

} // namespace

velora_status whisper_run(velora_session *base, const float *pcm, int n, const velora_run_params *params_in) {
    if (base == nullptr || pcm == nullptr || n < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperSession &s = static_cast<WhisperSession &>(*base);
    const WhisperModel &m = static_cast<const WhisperModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    velora_run_params params = default_run_params();
    if (params_in != nullptr) params = *params_in;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;

    debug::init();
    perf_reset(s.perf);
    WhisperRunSettings rs;
    read_model_constants(m, rs);
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return VELORA_ERR_GGUF_LOAD;
    }
    int32_t n_frames = 0;
    if (velora_status st = compute_mel(s, m, rs, pcm, n, n_frames)) return st;
    if (velora_status st = resolve_task_and_language(m, params, rs, true)) return st;

    // Cleared after the mel and the language have been settled, so a failure up to here returns
    // before the previous result is dropped. Failures further down return with the result already
    // cleared.
    s.clear_result();
    s.chunk_traces.clear();

    if (velora_status st = resolve_run_options(params, rs, true)) return st;
    std::mt19937 gen = make_generator(rs.ext.seed);
    const PromptIds ids = rs.prompt_ids();
    std::vector<int32_t> user_ids, prefix_ids;
    if (velora_status st = whisper_user_prompt_ids(m.vocab, ids, rs.ext, user_ids)) return st;
    if (velora_status st = whisper_prefix_ids(m, params.prefix, prefix_ids)) return st;
    WhisperPromptState prompt;
    if (velora_status st = init_prompt_state(m.vocab, params, rs.ext, ids, user_ids, prefix_ids.size(), prompt))
        return st;

    RunTotals totals;
    // The prefix is part of what raw_text is decoded from, while text_tokens starts empty.
    totals.all_tokens = prefix_ids;
    const int64_t length_ms = samples_to_ms(n);
    const int n_mels = rs.n_mels;
    const DecoderInputTail tail_base{rs.sot, rs.multilingual, rs.lang_token, rs.task_token, rs.timestamps, rs.no_ts};
    // A copy that changes during the run: the first window may write the detected language into
    // tail.lang, and the later windows reuse it without detecting again.
    DecoderInputTail tail = tail_base;
    std::vector<float> window(static_cast<size_t>(n_mels) * rs.n_max_frames);

    int64_t seek = 0;
    while (seek < n_frames) {
        if (s.abort_requested()) {
            finish_result(s, m, rs, totals);
            return VELORA_ERR_ABORTED;
        }
        s.perf.n_windows += 1;
        const bool w0 = seek == 0;
        // Frames of real audio in this window. With 4500 frames and windows of 3000, the window at
        // seek 3000 has F = 1500 and the other half stays zero.
        const int32_t F = static_cast<int32_t>(std::min<int64_t>(n_frames - seek, rs.n_max_frames));
        // The buffer is shared by the windows, so without this a short last window would keep
        // frames of the one before it.
        std::fill(window.begin(), window.end(), 0.0f);
        std::memcpy(window.data(), s.mel.data() + static_cast<size_t>(seek) * n_mels,
                    static_cast<size_t>(F) * n_mels * sizeof(float));

        const int64_t enc_start = now_us();
        int t_enc = 0;
        if (velora_status st = run_whisper_encoder_on_window(s, m, window.data(), n_mels, rs.n_max_frames, w0, t_enc))
            return st;
        if (w0) {
            totals.decode_start_us = now_us();
            // Measured for the first window alone; perf counters cover the encoder runs of the
            // others.
            s.encode_us = totals.decode_start_us - enc_start;
            totals.first_encoded = true;
        }

        // Detection works on the encoder output, so it can't run before the first window is
        // encoded.
        if (w0 && rs.multilingual && tail.lang < 0 && !m.language_token_ids.empty())
            if (velora_status st = detect_language(s, m, rs, t_enc, tail.lang, s.result.language)) return st;
        if (rs.multilingual && tail.lang < 0) {
            log_msg(VELORA_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return VELORA_ERR_GGUF_LOAD;
        }

        const std::vector<int32_t> prev = previous_text_part(prompt, w0);
        const std::vector<int32_t> D = build_decoder_input(prev, tail, prefix_ids, w0);
        // The prompt must leave at least one free position in the decoder context for a generated
        // token.
        if (static_cast<int64_t>(D.size()) >= rs.n_text_ctx) {
            log_msg(VELORA_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int>(D.size()), static_cast<long long>(rs.n_text_ctx));
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        if (velora_status st = prepare_cross_attention(s, m, t_enc)) return st;
        WindowDecode wd;
        if (velora_status st = decode_window(s, m, rs, D, prev.size(), t_enc, gen, wd)) {
            // An abort keeps the finished windows as a partial result; other failures return
            // without building one.
            if (st == VELORA_ERR_ABORTED) finish_result(s, m, rs, totals);
            return st;
        }

        velora_whisper_chunk_trace trace;
        velora_whisper_chunk_trace_init(&trace);
        trace.start_ms = seek * k_ms_per_frame;
        trace.end_ms = (seek + F) * k_ms_per_frame;
        trace.temperature = wd.temperature;
        trace.compression_ratio = wd.compression_ratio;
        trace.avg_logprob = wd.avg_logprob;
        trace.no_speech_prob = wd.no_speech_prob;
        trace.skipped = wd.skipped ? 1 : 0;
        trace.temperature_index = wd.temperature_index;
        s.chunk_traces.push_back(trace);

        // The offset makes segment times count from the start of the recording: a window at seek
        // 2400 starts at 24000 ms.
        WhisperSegmentResult seg =
            whisper_retrieve_segment(wd.tokens, m.vocab, seek * k_ms_per_frame, F, rs.timestamps, rs.ts_begin, rs.V);
        // The last window may be padded, so its timestamps can lie past the end of the audio; they
        // are limited to the recording's length.
        append_clamped_segments(s.result.segments, seg.segments, length_ms);
        // Must follow the decode of this window and precede the next previous_text_part call,
        // which builds the next prompt from this history.
        record_window_history(prompt, seg.segment_tokens, wd.skipped, wd.temperature);

        // Tokens that the next window decodes again stay out of the run's text.
        const auto consumed_end = wd.tokens.begin() + static_cast<std::ptrdiff_t>(seg.n_consumed);
        for (auto it = wd.tokens.begin(); it != consumed_end; ++it) {
            // Timestamp ids fill the range from ts_begin up to V and are kept out of the text. The
            // unsigned cast below turns a negative id into a large one, which drops it too.
            const bool ts = *it >= rs.ts_begin && *it < rs.V;
            if (static_cast<uint32_t>(*it) <= k_last_text_id && !ts) totals.text_tokens.push_back(*it);
        }
        totals.all_tokens.insert(totals.all_tokens.end(), wd.tokens.begin(), consumed_end);

        // A skipped window, or one without a usable advance, moves on by its F frames, which is at
        // least 1 here, so the loop makes progress. Otherwise the next window starts where the
        // decode ended: an advance of 2400 in a window of 3000 decodes the last 600 frames again.
        seek += !wd.skipped && seg.seek_advance > 0 ? seg.seek_advance : F;
    }
    finish_result(s, m, rs, totals);
    return VELORA_OK;
}

} // namespace whisper
} // namespace velora
