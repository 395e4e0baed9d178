/*
 * Transcribes several clips in one call, decoding those that fit in one window together and the
 * rest one by one. whisper_run_batch first asks batchable whether the options allow it, and
 * otherwise hands the call to the serial path. Batched clips then pass through mel, encoder,
 * lockstep decode and finish_batched_clip, while a clip that drops out on the way is marked single
 * and goes through whisper_run after the batch. Row k of the cache, masks and logits belongs to
 * clip k throughout, even when that clip isn't batched. Results reach the session's result_sets in
 * input order.
 */
#include "arch/whisper/run_batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arch/whisper/compute.h"
#include "arch/whisper/decode_window.h"
#include "arch/whisper/encode_window.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/perf.h"
#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"
#include "arch/whisper/token_choice.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_session.h"
#include "batch.h"
#include "common/decode/batched_cross.h"
#include "common/decode/lockstep.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "records.h"
#include "result_builder.h"
#include "threads.h"

namespace velora {
namespace whisper {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();
// Used when the caller's seed is 0; make_clips adds the clip's index to it.
constexpr uint32_t k_default_batch_seed = 1463005566u;
// The choice after the prompt and 255 steps.
constexpr int k_batch_tokens = 256;

// A clip starts as batched unless make_clips finds it invalid or too long. It ends as done when
// the batch gave its result, or moves to single when a step fails or its decode stops inside the
// window. Invalid clips are never run and keep the status set at the start.
enum class ClipState { invalid, batched, single, done };

// The working state of one clip from samples to result. T and X are rewritten by each attempt of
// the batch, even after the clip is decided, so the tokens that count are copied into final_T and
// final_X. Segments and raw_text come from final_T, full_text from final_X.
struct Clip {
    ClipState state = ClipState::batched;
    int n_samples = 0;
    std::vector<float> mel; // frame-major, n_max_frames frames
    std::vector<float> enc; // T_enc frames of d_model values
    // The clip's own encoder length, which may be below the t_max the shared tensors are sized
    // for; cross_mask needs it to hide the padding.
    int t_enc = 0;
    int32_t lang = -1;
    std::string lang_code;
    std::vector<int32_t> input;
    // Current attempt, and the tokens the clip was finished with.
    std::vector<int32_t> T, X;
    std::vector<int32_t> final_T, final_X;
    // The log-probability total and token count of the current attempt, reset before each
    // temperature and averaged in judge_attempts.
    double sum = 0.0;
    int64_t count = 0;
    bool ended_by_eot = false;
    bool undecided = false; // not accepted or skipped yet
    float no_speech = 0.0f;
    // One generator per clip, so the draws of one clip don't shift those of its neighbours.
    std::mt19937 gen;
    velora_session::ResultSet result;
};

// The checks of a single run that decide, for the whole call, whether batching is possible; the
// single path reports the failing one per clip.
bool batchable(const WhisperSession &s, const WhisperModel &m, const velora_run_params &params, int count,
               WhisperRunSettings &rs, std::vector<int32_t> &prev) {
    // A single clip gains nothing from the batch.
    if (count == 1 || !graph_exec::batched_route_available(m.plan, s.dec_flash)) return false;
    // Batched prompts are built with an empty prefix, so a call with a prefix must take the serial
    // path.
    if (params.prefix != nullptr && params.prefix[0] != '\0') return false;
    if (resolve_task_and_language(m, params, rs, false) != VELORA_OK) return false;
    if (resolve_run_options(params, rs, false) != VELORA_OK) return false;
    const PromptIds ids = rs.prompt_ids();
    // A refused prompt goes to the single path, which reports it for each clip.
    std::vector<int32_t> user;
    if (whisper_user_prompt_ids(m.vocab, ids, rs.ext, user, false) != VELORA_OK) return false;
    // Without an explicit limit the previous text may take just under half of the decoder context:
    // 448 / 2 - 1 = 223 tokens.
    const int32_t budget = rs.ext.max_prompt_tokens >= 1 ? rs.ext.max_prompt_tokens : rs.n_text_ctx / 2 - 1;
    std::vector<int32_t> selected;
    if (select_prompt(m.vocab, params, ids, user, budget, selected) != VELORA_OK) return false;
    prev.clear();
    // Previous text needs its marker token in front. If the vocabulary has none, prev stays empty
    // and the clips are decoded without it.
    if (!selected.empty() && ids.prev_sot >= 0) {
        prev.push_back(ids.prev_sot);
        prev.insert(prev.end(), selected.begin(), selected.end());
    }
    return true;
}

velora_status prepare_batched_cache(WhisperSession &s, const WhisperModel &m, int n, int t_max, int cap) {
    const WhisperHParams &hp = m.hparams;
    // The cache has room for n rows, the clips left out of the batch included, so that row numbers
    // and clip numbers stay equal. It can be reused from an earlier call, with cap as the limit
    // for self-attention and t_max as the cross length.
    if (!decode::kv_cache_reuse_or_init_batched(s.kv, m.plan.primary, cap, t_max, hp.decoder.d_model,
                                                hp.decoder.n_layers, n, kv_cache_type(m, s), k_family)) {
        log_msg(VELORA_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

velora_status project_cross_batched(WhisperSession &s, const WhisperModel &m, const std::vector<Clip> &clips,
                                    int t_max) {
    const WhisperHParams &hp = m.hparams;
    const int n = static_cast<int>(clips.size());
    const int64_t D = hp.decoder.d_model;
    if (!graph_exec::new_compute_ctx(s, k_ctx_prefill)) return VELORA_ERR_OUT_OF_MEMORY;
    WhisperDecoderGraph cross = build_cross_kv_graph_batched(s.graph_ctx, m.weights, hp, s.kv, t_max, n);
    if (cross.graph == nullptr || cross.encoder_out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, cross.graph, k_family, 7)) {
        log_msg(VELORA_LOG_ERROR, "whisper run_batch: alloc_graph failed (cross_kv)");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    std::vector<const std::vector<float> *> encoders;
    // A clip left out still takes an entry, a null one; skipping it would shift the encoder output
    // of the following clips into the wrong rows.
    for (const Clip &c : clips)
        encoders.push_back(c.state == ClipState::batched ? &c.enc : nullptr);
    graph_exec::set_input_f32(cross.encoder_out, decode::pack_encoder_outputs(encoders, D, t_max));
    if (graph_exec::compute_graph(s, cross.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "whisper run_batch: cross_kv compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Set after the compute has succeeded, so a failed projection doesn't mark the cross cache as
    // filled.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

// Every clip's cross row: its own frames visible, or the first frame for a clip left out.
std::vector<float> cross_mask(const std::vector<Clip> &clips, int t_max) {
    // A left-out row still shows one frame, because a softmax over a fully masked row has no
    // finite entry and gives NaN.
    std::vector<int> visible;
    for (const Clip &c : clips)
        visible.push_back(c.state == ClipState::batched ? c.t_enc : 1);
    return decode::batched_cross_mask(visible, t_max);
}

// Each clip's tokens of one attempt recorded; an undecided clip's attempt judged: skipped (no text),
// accepted, or left for the next temperature.
void judge_attempts(const WhisperRunSettings &rs, const std::vector<std::vector<int32_t>> &tokens,
                    const std::vector<uint8_t> &active, const std::vector<int32_t> &reasons, std::vector<Clip> &clips) {
    for (size_t k = 0; k < clips.size(); ++k) {
        Clip &c = clips[k];
        c.T.clear();
        c.X.clear();
        for (int32_t id : tokens[k])
            record_token(rs, id, c.T, c.X);
        // Reasons are meaningful for rows that took part in this attempt, hence the test of active
        // first.
        c.ended_by_eot = active[k] && reasons[k] == k_stop_end_token;
        // Clips settled at an earlier temperature stop here; their final tokens must not be
        // replaced by this attempt.
        if (!c.undecided) continue;
        const float ratio = attempt_compression_ratio(c.T, c.ended_by_eot, rs.eot, rs.V);
        const float avg = average_logprob(c.sum, c.count);
        // The no-speech probability was measured at the first temperature and serves for the whole
        // ladder, while the average and the ratio belong to this attempt. A verdict that is
        // neither skip nor accept leaves the clip undecided for the next temperature.
        const AttemptVerdict v = judge_attempt(avg, ratio, c.no_speech, rs.ext);
        if (v == AttemptVerdict::skip) {
            c.final_T.clear();
            c.final_X.clear();
            c.undecided = false;
        } else if (v == AttemptVerdict::accept) {
            c.final_T = c.T;
            c.final_X = c.X;
            c.undecided = false;
        }
    }
}

// The batched clips decoded together (decode::LockstepDecoder) through the temperature ladder: each
// attempt takes the clips not yet accepted or skipped, with whisper's token choice. Every batched clip
// leaves with its final tokens; `window` and `cap` get the KV window reached and its cap.
velora_status decode_batched(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs,
                             std::vector<Clip> &clips, int t_max, int prompt_len, size_t prev_len, int32_t &window,
                             int32_t &cap) {
    const int n = static_cast<int>(clips.size());
    const int64_t V = rs.V;
    // The cap is a power of two with room for the prompt and 256 tokens, limited to the decoder
    // context. A prompt of 4 tokens needs 260, so p2 becomes 512, and with a context of 448 the
    // cap is 448.
    int p2 = 256;
    while (p2 < prompt_len + 256)
        p2 *= 2;
    cap = std::min(p2, rs.n_text_ctx);
    // The first KV window is 64 positions, halved until it fits under the cap. Starting small
    // keeps the early steps cheap; the window reached is read back from the decoder later.
    int initial = 64;
    while (initial > cap)
        initial /= 2;
    window = initial;
    // The cache must exist before the cross projection, which builds its graph on s.kv. The
    // projection is done once, as the encoder output is the same for each temperature.
    if (velora_status st = prepare_batched_cache(s, m, n, t_max, cap)) return st;
    if (velora_status st = project_cross_batched(s, m, clips, t_max)) return st;
    const std::vector<float> cmask = cross_mask(clips, t_max);

    // The hooks capture these locals by reference, so they must outlive the decoder. The ladder
    // loop steers the hooks by setting temperature and first_temperature before each decode call.
    WhisperStepGraph g;
    std::vector<float> logits;
    std::vector<std::vector<int32_t>> tokens;
    float temperature = 0.0f;
    bool first_temperature = true;
    decode::LockstepHooks hooks;
    hooks.build = [&](int32_t n_kv, EncDecStepIO &io) {
        if (!graph_exec::new_compute_ctx(s, k_ctx_batched_step)) return VELORA_ERR_OUT_OF_MEMORY;
        g = build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, t_max, n, s.dec_flash);
        if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
        // The cross mask is uploaded once per graph: keep the allocator from reusing its memory.
        ggml_set_output(g.cross_mask);
        if (!graph_exec::alloc_graph(s, g.graph, k_family, 8)) {
            log_msg(VELORA_LOG_ERROR, "whisper run_batch: alloc_graph failed (step, window %d)", n_kv);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        // A new graph has a new mask tensor, so the mask is uploaded with each build and not just
        // once per batch.
        graph_exec::set_input_f16(g.cross_mask, cmask);
        io = EncDecStepIO{g.token_id, g.pos_id, g.kv_idx, g.self_mask, nullptr, g.graph};
        return VELORA_OK;
    };
    hooks.compute = [&] {
        PerfScope compute(s.perf, perf_step_compute);
        if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "whisper run_batch: step compute failed");
            return VELORA_ERR_BACKEND;
        }
        return VELORA_OK;
    };
    hooks.prompt_token = [&](int32_t k, int32_t j) {
        const Clip &c = clips[static_cast<size_t>(k)];
        // Left-out rows have no input, yet the step needs a token in each row, so they get the end
        // token. Indexing by j relies on the batched inputs having the same length.
        return c.state == ClipState::batched ? c.input[static_cast<size_t>(j)] : rs.eot;
    };
    hooks.after_prompt_step = [&](int32_t j) {
        // Position prev_len is the first one after the previous text, so without previous text it
        // is step 0 and with 5 such tokens step 5. The probability is taken once, since prompt and
        // audio don't change with the temperature. The range test keeps the id no_ts - 1 inside
        // the row of V logits.
        if (first_temperature && static_cast<size_t>(j) == prev_len && rs.no_ts - 1 >= 0 && rs.no_ts - 1 < V) {
            graph_exec::read_f32(g.output, 0, V * n, logits);
            for (int k = 0; k < n; ++k) {
                Clip &c = clips[static_cast<size_t>(k)];
                if (c.state != ClipState::batched) continue;
                // Logits lie row after row: with V = 1000, clip 2 owns entries 2000 to 2999.
                const std::vector<float> row(logits.begin() + V * k, logits.begin() + V * (k + 1));
                c.no_speech = softmax_probability(row, rs.no_ts - 1);
            }
        }
        return VELORA_OK;
    };
    hooks.choose = [&](bool first, const std::vector<uint8_t> &open, std::vector<int32_t> &next) {
        graph_exec::read_f32(g.output, 0, V * n, logits);
        for (int k = 0; k < n; ++k) {
            // Rows that are closed or not in this attempt are passed over, so their generator, sum
            // and count stay untouched.
            if (!open[static_cast<size_t>(k)]) continue;
            Clip &c = clips[static_cast<size_t>(k)];
            // A copy of the clip's row, so work on it leaves the shared logits as they were read.
            std::vector<float> row(logits.begin() + V * k, logits.begin() + V * (k + 1));
            next[static_cast<size_t>(k)] =
                choose_token(s, m, rs, row, tokens[static_cast<size_t>(k)], first, temperature, c.gen, c.sum, c.count);
        }
    };
    decode::LockstepDecoder decoder(&s, s.sched, decode::LockstepParams{n, initial, cap, rs.eot, false},
                                    std::move(hooks));

    for (Clip &c : clips)
        c.undecided = c.state == ClipState::batched;
    std::vector<uint8_t> active(clips.size());
    std::vector<int32_t> reasons;
    // Each pass retries the undecided clips at the next temperature, from the prompt on, while the
    // rows of settled clips are passed as inactive.
    for (size_t i = 0; i < rs.ladder.size(); ++i) {
        bool remaining = false;
        for (size_t k = 0; k < clips.size(); ++k) {
            Clip &c = clips[k];
            active[k] = c.state == ClipState::batched && c.undecided ? 1 : 0;
            remaining = remaining || c.undecided;
            // Sums start anew with each attempt; otherwise the average would mix tokens of a
            // rejected attempt with the current one.
            c.sum = 0.0;
            c.count = 0;
        }
        // The rest of the ladder is dropped as soon as no clip is waiting.
        if (!remaining) break;
        temperature = rs.ladder[i];
        first_temperature = i == 0;
        if (velora_status st = decoder.decode(prompt_len, k_batch_tokens, active, tokens, nullptr, &reasons)) return st;
        window = decoder.window();
        judge_attempts(rs, tokens, active, reasons, clips);
    }
    // Clips that passed no check keep their last attempt.
    for (Clip &c : clips)
        if (c.undecided) {
            c.final_T = c.T;
            c.final_X = c.X;
        }
    return VELORA_OK;
}

// The result set of a clip decoded in the batch, or false when its decode stopped inside the
// window (the single path then decodes it with the following windows).
bool finish_batched_clip(const WhisperModel &m, const WhisperRunSettings &rs, const velora_run_params &params,
                         Clip &c) {
    // The offset is 0 because a batched clip has just one window, and the length is the full
    // padded window, not the clip's own.
    WhisperSegmentResult seg =
        whisper_retrieve_segment(c.final_T, m.vocab, 0, rs.n_max_frames, rs.timestamps, rs.ts_begin, rs.V);
    // An advance strictly inside the window means there is speech left to decode: 2400 of 3000
    // frames returns false. An advance of 0 or of the whole window means the clip is finished.
    if (seg.seek_advance > 0 && seg.seek_advance < rs.n_max_frames) return false;
    velora_session::ResultSet &r = c.result;
    r = velora_session::ResultSet{};
    r.full_text = trim_blanks(m.vocab.decode(c.final_X));
    // Segment times are limited to the clip's real length, as the window behind them is padded.
    // Without timestamps the list is handed to finish_segments empty.
    if (rs.timestamps) append_clamped_segments(r.segments, seg.segments, samples_to_ms(c.n_samples));
    r.timestamp_kind = finish_segments(r.segments, r.full_text, rs.timestamps);
    r.raw_text = whisper_decode_raw(m.vocab, c.final_T, rs.ts_begin);
    // The language is reported when it was detected; a language given by the caller leaves the
    // field empty.
    r.language = params.language != nullptr && params.language[0] != '\0' ? std::string() : c.lang_code;
    r.result_valid = true;
    r.status = VELORA_OK;
    return true;
}

// The clips of a batch: invalid (no samples), single (longer than one window) or batched, each with
// its sampling seed.
std::vector<Clip> make_clips(const WhisperRunSettings &rs, const float *const *pcm, const int *n, int count) {
    std::vector<Clip> clips(static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) {
        Clip &c = clips[static_cast<size_t>(k)];
        // Recorded for each clip, since both the single run and the clamping of segments read it
        // later.
        c.n_samples = n[k];
        if (pcm[k] == nullptr || n[k] < 1) {
            c.state = ClipState::invalid;
            c.result.status = VELORA_ERR_INVALID_ARGUMENT;
        } else if (n[k] > rs.n_samples_30) {
            c.state = ClipState::single;
        }
        // The index is added so that clips of one call draw differently, yet repeatably: seed 7
        // gives clip 0 the seed 7 and clip 3 the seed 10.
        c.gen.seed((rs.ext.seed != 0 ? rs.ext.seed : k_default_batch_seed) + static_cast<uint32_t>(k));
    }
    return clips;
}

// Every batched clip's log-mel over one padded window, frame-major, in parallel; a clip whose front
// end fails goes the single way.
void compute_clip_mels(const WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs,
                       const float *const *pcm, std::vector<Clip> &clips) {
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each task writes to its own clip k alone, so the clips need no lock. The tasks return true
    // even after a front-end failure, because one bad clip should not stop the others.
    parallel_for_all(static_cast<int>(clips.size()), threads, [&](int k) {
        Clip &c = clips[static_cast<size_t>(k)];
        if (c.state != ClipState::batched) return true;
        std::vector<float> padded(static_cast<size_t>(rs.n_samples_30), 0.0f);
        // The copy fits, because make_clips marked longer clips as single and they returned above.
        std::memcpy(padded.data(), pcm[k], static_cast<size_t>(c.n_samples) * sizeof(float));
        std::vector<float> mel;
        int32_t mels = 0, frames = 0;
        if (m.mel->compute(padded.data(), padded.size(), mel, mels, frames, 1, 0) != 0 || mels != rs.n_mels ||
            frames < 1) {
            c.state = ClipState::single;
            return true;
        }
        // Turned into frame-major order, as in compute_mel. Missing frames stay zero and frames
        // beyond the window are dropped, so the encoder gets a buffer of fixed size.
        c.mel.assign(static_cast<size_t>(rs.n_mels) * rs.n_max_frames, 0.0f);
        for (int32_t t = 0; t < std::min(frames, rs.n_max_frames); ++t)
            for (int32_t b = 0; b < mels; ++b)
                c.mel[static_cast<size_t>(t) * mels + b] = mel[static_cast<size_t>(b) * frames + t];
        return true;
    });
}

// The encoder over every batched clip, one after another, its language detected where due, and the
// clip's decoder prompt; t_max gets the longest encoder output. A clip whose encoder or language
// fails goes the single way.
velora_status encode_clips(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs,
                           const std::vector<int32_t> &prev, std::vector<Clip> &clips, int &t_max) {
    const int64_t D = m.hparams.decoder.d_model;
    for (Clip &c : clips) {
        // An abort ends the whole batch, before any result set has been stored.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (c.state != ClipState::batched) continue;
        int t_enc = 0;
        if (run_whisper_encoder_on_window(s, m, c.mel.data(), rs.n_mels, rs.n_max_frames, false, t_enc) != VELORA_OK ||
            t_enc < 1) {
            c.state = ClipState::single;
            continue;
        }
        c.t_enc = t_enc;
        // The encoder writes its output into the session, where the next clip's run would replace
        // it, so it is copied into the clip here.
        graph_exec::read_f32(s.enc_out.tensor, 0, D * t_enc, c.enc);
        // Raised before the language is known, so t_max may come from a clip that leaves the batch
        // below. It is an upper bound, and the cross mask uses each clip's own length.
        t_max = std::max(t_max, t_enc);
        c.lang = rs.lang_token;
        if (rs.multilingual && c.lang < 0 && !m.language_token_ids.empty())
            if (velora_status st = detect_language(s, m, rs, t_enc, c.lang, c.lang_code)) return st;
        if (rs.multilingual && c.lang < 0) {
            c.state = ClipState::single;
            continue;
        }
        const DecoderInputTail tail{rs.sot, rs.multilingual, c.lang, rs.task_token, rs.timestamps, rs.no_ts};
        // The prompts differ in nothing but the language token, which keeps them equally long for
        // the lockstep decode.
        c.input = build_decoder_input(prev, tail, {}, false);
    }
    return VELORA_OK;
}

// A clip run on its own (whisper_run): its result set, or an empty one with the run's status.
void run_clip_alone(WhisperSession &s, const float *const *pcm, const velora_run_params &params,
                    const std::vector<Clip> &clips, Clip &c) {
    // The index comes from the clip's address, so c must be an element of clips and not a copy.
    const velora_status st = whisper_run(&s, pcm[&c - clips.data()], c.n_samples, &params);
    // whisper_run leaves its result in the session, which the next single clip overwrites; it is
    // captured at once. After a failure the clip gets an empty result set with the status.
    c.result = st == VELORA_OK ? s.capture_result(VELORA_OK) : velora_session::ResultSet{};
    c.result.status = st;
}

} // namespace

velora_status whisper_run_batch_serial(velora_session *s, const float *const *pcm, const int *n, int count,
                                       const velora_run_params *params) {
    if (s == nullptr || pcm == nullptr || n == nullptr || count < 1) return VELORA_ERR_INVALID_ARGUMENT;
    return run_batch_serial(s, pcm, n, count,
                            [&](const float *clip, int samples) { return whisper_run(s, clip, samples, params); });
}

velora_status whisper_run_batch(velora_session *base, const float *const *pcm, const int *n, int count,
                                const velora_run_params *params_in) {
    if (base == nullptr || pcm == nullptr || n == nullptr || count < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperSession &s = static_cast<WhisperSession &>(*base);
    const WhisperModel &m = static_cast<const WhisperModel &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    velora_run_params params = default_run_params();
    if (params_in != nullptr) params = *params_in;
    // Checked before the choice of path, so a malformed extension fails the whole call instead of
    // each clip.
    if (velora_status st = velora_ext_check(params.ext, ext_kind("WHRN"), sizeof(velora_whisper_run_ext))) return st;

    debug::init();
    WhisperRunSettings rs;
    read_model_constants(m, rs);
    std::vector<int32_t> prev;
    // The copied params are passed on, so a null params_in reaches the serial path as the
    // defaults.
    if (!batchable(s, m, params, count, rs, prev)) return whisper_run_batch_serial(base, pcm, n, count, &params);

    std::vector<Clip> clips = make_clips(rs, pcm, n, count);
    const int64_t mel_start = now_us();
    compute_clip_mels(s, m, rs, pcm, clips);
    const int64_t mel_us = us_since(mel_start);

    // Encoders, one clip after another, with language detection where due.
    const int64_t enc_start = now_us();
    int t_max = 0;
    if (velora_status st = encode_clips(s, m, rs, prev, clips, t_max)) return st;
    const int64_t enc_us = us_since(enc_start);

    int n_batched = 0;
    size_t first_batched = clips.size();
    for (size_t k = 0; k < clips.size(); ++k)
        if (clips[k].state == ClipState::batched) {
            if (n_batched++ == 0) first_batched = k;
        }

    // Nothing to decode together: the valid clips are run alone. The call still returns VELORA_OK,
    // and a failing clip shows in the status of its own result set.
    if (n_batched == 0 || t_max <= 0) {
        for (Clip &c : clips)
            if (c.state != ClipState::invalid) run_clip_alone(s, pcm, params, clips, c);
        for (Clip &c : clips)
            s.result_sets.push_back(std::move(c.result));
        return VELORA_OK;
    }

    const int64_t dec_start = now_us();
    int32_t window = 0, cap = 0;
    // Any batched clip could give the length, as their prompts are equally long; the first one is
    // taken because clip 0 may have left the batch.
    const int prompt_len = static_cast<int>(clips[first_batched].input.size());
    if (velora_status st = decode_batched(s, m, rs, clips, t_max, prompt_len, prev.size(), window, cap)) return st;
    const int64_t dec_us = now_us() - dec_start;
    // The stages were timed for the batch as a whole, so each clip gets an equal part: 900 us of
    // encoding over 3 clips is 300 us each.
    const int64_t share = std::max(n_batched, 1);
    for (Clip &c : clips) {
        if (c.state != ClipState::batched) continue;
        if (!finish_batched_clip(m, rs, params, c)) {
            c.state = ClipState::single;
            continue;
        }
        c.state = ClipState::done;
        c.result.frontend_us = mel_us / share;
        c.result.encode_us = enc_us / share;
        c.result.decode_us = dec_us / share;
    }

    int n_single = 0;
    // Single clips wait until the batched results are built, because whisper_run works on the same
    // session.
    for (size_t k = 0; k < clips.size(); ++k) {
        Clip &c = clips[k];
        if (c.state != ClipState::single) continue;
        ++n_single;
        // Result sets are stored after this loop, so an abort here returns without the finished
        // clips.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        run_clip_alone(s, pcm, params, clips, c);
    }
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
                "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                count, n_batched, n_single, static_cast<int>(rs.ladder.size()), rs.timestamps ? 1 : 0, t_max, window,
                cap, prompt_len, mel_us / 1000.0, enc_us / 1000.0, n_batched, dec_us / 1000.0);
    // One result set per clip, invalid ones included, so position k in the list matches input k.
    for (Clip &c : clips)
        s.result_sets.push_back(std::move(c.result));
    return VELORA_OK;
}

} // namespace whisper
} // namespace velora
