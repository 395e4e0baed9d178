// Greedy decoding of the transducer heads: TDT (token and duration) and RNN-T, offline and per
// streaming chunk, on the predictor and joint step graphs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/text/phrase_boost.h"
#include "common/transducer/decoder_steps.h"
#include "common/transducer/host_decoder.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace transducer {
namespace {

// Upper bound on loop passes, in 64 bits so a large T cannot overflow: T = 100 gives 16 * 100 +
// 1024 = 2624. The loops stop at this count and the checks after them compare against it, so both
// must keep using the same function.
int64_t iteration_cap(int T) { return 16 * static_cast<int64_t>(T) + 1024; }

// Frame `t` moved on by a duration, never past T (the end of the frames).
int advance(int t, int frames, int T) { return static_cast<int>(std::min<int64_t>(int64_t{t} + frames, T)); }

// A boost with fewer than two nodes counts as off: the decoders then neither re-rank tokens nor
// advance a boost state.
bool boosting(const PhraseBoost *boost) { return boost != nullptr && boost->nodes.size() >= 2; }

// The token after phrase boosting: only non-blank decisions are re-ranked, never into the blank.
int boosted_token(const PhraseBoost &boost, int32_t state, const std::vector<float> &logits, int V, int blank,
                  std::vector<float> &scratch) {
    // The re-ranking works on a copy because the callers still compute the confidence from the
    // unboosted logits. Only the first V values are taken, which leaves out the duration scores of
    // a TDT head.
    scratch.assign(logits.begin(), logits.begin() + V);
    boost.apply(state, scratch.data(), V, blank);
    // Set after the boost is applied, so no bonus can bring the blank back and turn a token
    // decision into a blank.
    if (blank >= 0 && blank < V) scratch[static_cast<size_t>(blank)] = -std::numeric_limits<float>::infinity();
    return argmax_first(scratch.data(), V);
}

// Must run before the decoders swap their LSTM states, while `b` still holds the output of the
// first predictor step.
void dump_first_step(const std::vector<float> &embed, const LstmState &b, const std::vector<float> &logits, int H,
                     int n_out) {
    if (!debug::enabled()) return;
    const int64_t hs[1] = {H};
    debug::dump_host_f32("dec.embed.0", embed.data(), H, hs, 1, "decoder.embed");
    char name[64];
    for (size_t i = 0; i < b.h.size(); ++i) {
        std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", i);
        debug::dump_host_f32(name, b.h[i].data(), H, hs, 1, "decoder.lstm");
        std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", i);
        debug::dump_host_f32(name, b.c[i].data(), H, hs, 1, "decoder.lstm");
    }
    const int64_t js[1] = {n_out};
    debug::dump_host_f32("dec.joint.0", logits.data(), n_out, js, 1, "decoder.joint");
}

// Graphs and projection shared by the transducer decoders; `ok` false after the logged failure.
struct TransducerSetup {
    PredGraph pred;
    JointGraph joint;
    std::vector<float> proj;
    double proj_ms = 0.0;
    velora_status status = VELORA_OK;

    TransducerSetup(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                    const char *proj_failure) {
        build_pred_graph(pred, w.predictor, decoder_step_threads(n_threads));
        // The joint graph is built on the predictor graph's backend, so the predictor graph has to
        // come first and be ready.
        if (pred.ready) build_joint_graph(joint, w.joint, pred.backend);
        if (!pred.ready || !joint.ready) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
            status = VELORA_ERR_BACKEND;
            return;
        }
        const int64_t t0 = now_us();
        // Projects all T frames once. The decode loops then pick up one row per pass instead of
        // repeating the projection for every token on a frame.
        if (!precompute_enc_proj_ggml(w.joint, pred.backend, enc, T, D, proj)) {
            log_msg(VELORA_LOG_ERROR, "%s", proj_failure);
            status = VELORA_ERR_BACKEND;
            return;
        }
        proj_ms = ms_since(t0);
    }
    // Projected frame t, valid for 0 <= t < T and only after a setup whose status is VELORA_OK. J
    // is the row length, the joint's hidden size: with J = 640, frame 2 starts at float 1280.
    const float *row(int t, int J) const { return proj.data() + static_cast<size_t>(t) * static_cast<size_t>(J); }
};

} // namespace

// The strict comparison keeps the earliest index on a tie: {1, 3, 3} gives 1.
int argmax_first(const float *v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Softmax, then 1 - entropy / log_n. The caller passes log_n, the natural logarithm of n, so that
// it is computed once per decode. Two equal logits with log_n = 0.693 give q = 0.5 each, an
// entropy of 0.693 and a confidence of about 0.
float entropy_confidence(const float *logits, int n, double log_n) {
    if (n < 1) return 1.0f;
    float m = logits[0];
    for (int i = 1; i < n; ++i)
        m = std::max(m, logits[i]);
    std::vector<float> p(static_cast<size_t>(n));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        // Subtracting the maximum keeps every exponent of finite logits at or below 0, so the
        // exponential cannot overflow and the sum is at least 1.
        p[static_cast<size_t>(i)] = std::exp(logits[i] - m);
        sum += p[static_cast<size_t>(i)];
    }
    const float s = static_cast<float>(1.0 / sum);
    double entropy = 0.0;
    for (int i = 0; i < n; ++i) {
        const float q = p[static_cast<size_t>(i)] * s;
        // The 1e-10 keeps the logarithm finite when q has underflowed to 0; the term then adds
        // nothing.
        entropy -= static_cast<double>(q) * std::log(static_cast<double>(q) + 1e-10);
    }
    // A single-entry distribution has log_n = 0, which would divide by zero below. The negated
    // test also catches NaN.
    if (!(log_n > 0.0)) return 1.0f;
    return static_cast<float>(1.0 - entropy / log_n);
}

// Each pass joins the current frame with the predictor output, picks a token and a duration, and
// moves on by that duration. Passes are limited either by one total of max_symbols * T or by
// max_symbols zero-duration passes per frame. Tokens pushed before a failure stay in `out`, so
// callers must go by the status.
velora_status decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out, const PhraseBoost *boost) {
    if (enc == nullptr || T < 1 || D < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (D != w.joint.enc_dim) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got %d, expected %d)", D, w.joint.enc_dim);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    TransducerSetup setup(w, enc, T, D, n_threads, "parakeet decoder: enc_proj graph failed");
    if (setup.status != VELORA_OK) return setup.status;

    const HostPredictor &pred = w.predictor;
    const int V = pred.vocab, H = pred.hidden, J = w.joint.joint_hidden, n_out = w.joint.n_out;
    // The joint's scores are V token scores, the blank last among them, followed by the duration
    // scores. V = 1025 and n_out = 1030 would give blank 1024 and 5 durations.
    const int blank = V - 1, n_dur = n_out - V;
    const double log_v = std::log(static_cast<double>(V));
    const bool global = w.symbol_budget_global;
    const int M = w.max_symbols;
    const int64_t cap = iteration_cap(T);
    // Consulted in global mode only. There a max_symbols below 1 ends the loop before its first
    // pass, with no tokens and VELORA_OK.
    int64_t budget = static_cast<int64_t>(M) * T;
    const bool boost_on = boosting(boost);

    // `a` is the predictor state before `last` is fed, `b` the state after it. Emitting a token
    // commits `b` by a swap; a blank leaves both alone, so blanks never enter the predictor.
    LstmState a, b;
    a.reset(static_cast<int>(pred.layers.size()), H);
    b.reset(static_cast<int>(pred.layers.size()), H);
    std::vector<float> logits, scratch, embed;
    int last = -1, t = 0, sym = 0;
    int32_t bstate = 0;
    bool need_pred = true;
    int64_t iters = 0;
    const float *g = nullptr;
    double pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;

    while (iters < cap && !(global && budget < 1)) {
        int64_t t0 = now_us();
        if (need_pred) {
            g = predictor_step_ggml(pred, setup.pred, last, a, b, embed);
            if (g == nullptr) return VELORA_ERR_BACKEND;
        } else {
            // After a blank neither `last` nor `a` has changed, so the predictor step would repeat
            // itself. The top layer's hidden state left in `b` is reused instead.
            g = b.h.back().data();
        }
        pred_ms += ms_since(t0);
        t0 = now_us();
        if (!joint_step(w.joint, setup.joint, setup.row(t, J), g, logits)) return VELORA_ERR_BACKEND;
        joint_ms += ms_since(t0);
        t0 = now_us();
        int k = argmax_first(logits.data(), V);
        if (boost_on && k != blank) k = boosted_token(*boost, bstate, logits, V, blank, scratch);
        // With fewer than two duration scores there is nothing to choose and index 0 is used.
        // `durations` therefore needs at least one entry, and one for each duration score.
        const int j = n_dur > 1 ? argmax_first(logits.data() + V, n_dur) : 0;
        const int dur = w.durations[static_cast<size_t>(j)];
        if (iters == 0) dump_first_step(embed, b, logits, H, n_out);
        if (k != blank) {
            // The recorded frame is t before this pass's duration moves it on. The confidence
            // describes the unboosted logits even when boosting has changed k.
            out.push_back({k, entropy_confidence(logits.data(), V, log_v), t, dur});
            std::swap(a, b);
            if (boost_on) bstate = boost->next(bstate, k);
            last = k;
        }
        need_pred = k != blank;
        conf_ms += ms_since(t0);

        if (global) {
            // A blank with duration 0 moves on by one frame, since repeating the pass would give
            // the same result. A token with duration 0 stays on its frame, because the next pass
            // sees a new predictor output.
            t = advance(t, (k == blank && dur == 0) ? 1 : dur, T);
            ++iters;
            --budget;
        } else if (dur > 0) {
            t = advance(t, dur, T);
            // `sym` counts the zero-duration passes spent on the current frame, so it restarts
            // whenever the frame changes.
            sym = 0;
            ++iters;
        } else if (M >= 1 && sym + 1 >= M) {
            // The M-th zero-duration pass on a frame forces the next frame: with M = 10 this
            // happens at sym = 9.
            ++t;
            sym = 0;
            ++iters;
        } else if (k == blank && M >= 1) {
            // A blank leaves every input of the next pass unchanged: charge this frame's remaining
            // passes at once and move on.
            const int64_t r = M - (sym + 1);
            // With M = 10 and sym = 2, r is 7 and the count rises by 8, as if the passes for sym 2
            // to 9 had all run. When that would reach the cap, passes are taken singly, so the
            // loop ends at the cap just as it would without the shortcut.
            if (iters + 1 + r < cap) {
                iters += 1 + r;
                sym = 0;
                ++t;
            } else {
                ++iters;
                ++sym;
            }
        } else {
            // Reached by a zero-duration token below the limit, or by any zero-duration pass when
            // M is below 1. In the second case only the iteration cap ends a frame that keeps
            // yielding duration 0.
            ++sym;
            ++iters;
        }
        // Checked before the next pass, which would otherwise read a projection row past the last
        // one, T - 1.
        if (t >= T) break;
    }
    const double total = setup.proj_ms + pred_ms + joint_ms + conf_ms;
    log_msg(VELORA_LOG_DEBUG,
            "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
            "total=%.1f ms  per_iter=%.0f us",
            static_cast<int>(iters), static_cast<int>(out.size()), T, setup.proj_ms, pred_ms, joint_ms, conf_ms, total,
            (pred_ms + joint_ms) * 1000.0 / static_cast<double>(std::max<int64_t>(iters, 1)));
    // The cap is a failure in both budget modes: a global-budget decode cut short at the cap would
    // otherwise hand back a silently truncated transcript.
    if (iters >= cap) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(cap));
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

namespace {

// The RNN-T loop shared by the offline and the streaming decoder; returns the iteration count or -1
// after a step failure.
int64_t rnnt_loop(const HostDecoderWeights &w, TransducerSetup &setup, int T, LstmState &a, int &last, int frame_offset,
                  std::vector<TdtToken> &out, const PhraseBoost *boost, bool dumps, double &pred_ms, double &joint_ms,
                  double &conf_ms) {
    const HostPredictor &pred = w.predictor;
    const int V = pred.vocab, H = pred.hidden, J = w.joint.joint_hidden, blank = V - 1, M = w.max_symbols;
    const double log_v = std::log(static_cast<double>(V));
    const int64_t cap = iteration_cap(T);
    const bool boost_on = boosting(boost);
    // `b` need not outlive the call: `need_pred` starts true, so the first pass recomputes it from
    // `last` and `a`. Those two are all that a stream has to carry from chunk to chunk.
    LstmState b;
    b.reset(static_cast<int>(pred.layers.size()), H);
    std::vector<float> logits, scratch, embed;
    int t = 0, sym = 0;
    int32_t bstate = 0;
    bool need_pred = true;
    int64_t iters = 0;
    const float *g = nullptr;
    // One pass runs before any test of t, so T must be at least 1; both callers reject smaller
    // values.
    do {
        int64_t t0 = now_us();
        g = need_pred ? predictor_step_ggml(pred, setup.pred, last, a, b, embed) : b.h.back().data();
        if (g == nullptr) return -1;
        pred_ms += ms_since(t0);
        t0 = now_us();
        if (!joint_step(w.joint, setup.joint, setup.row(t, J), g, logits)) return -1;
        joint_ms += ms_since(t0);
        t0 = now_us();
        int k = argmax_first(logits.data(), V);
        if (boost_on && k != blank) k = boosted_token(*boost, bstate, logits, V, blank, scratch);
        if (dumps && iters == 0) dump_first_step(embed, b, logits, H, w.joint.n_out);
        if (k == blank) {
            ++t;
            sym = 0;
            // The blank consumed a frame, not a token, so the next frame is joined with the same
            // predictor output.
            need_pred = false;
        } else {
            // `frame_offset` turns the chunk's frame into one of the whole stream: t = 3 with
            // offset 40 is stored as 43. This loop reads no duration scores, so the duration is
            // fixed at 1.
            out.push_back({k, entropy_confidence(logits.data(), V, log_v), t + frame_offset, 1});
            std::swap(a, b);
            if (boost_on) bstate = boost->next(bstate, k);
            last = k;
            need_pred = true;
            // With M = 3 the third token on a frame moves on without waiting for a blank. If M is
            // 0 or less, only a blank or the iteration cap ends a frame.
            if (M > 0 && sym + 1 >= M) {
                ++t;
                sym = 0;
            } else {
                ++sym;
            }
        }
        conf_ms += ms_since(t0);
        ++iters;
    } while (t < T && iters < cap);
    return iters;
}

} // namespace

velora_status decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                 std::vector<TdtToken> &out, const PhraseBoost *boost) {
    if (enc == nullptr || T < 1 || D < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (D != w.joint.enc_dim) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)", D,
                w.joint.enc_dim);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    TransducerSetup setup(w, enc, T, D, n_threads, "parakeet decoder: enc_proj graph failed");
    if (setup.status != VELORA_OK) return setup.status;
    LstmState a;
    // A zero state together with last = -1 starts a new sequence.
    a.reset(static_cast<int>(w.predictor.layers.size()), w.predictor.hidden);
    int last = -1;
    double pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;
    const int64_t iters = rnnt_loop(w, setup, T, a, last, 0, out, boost, true, pred_ms, joint_ms, conf_ms);
    if (iters < 0) return VELORA_ERR_BACKEND;
    log_msg(VELORA_LOG_DEBUG,
            "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
            "ms  total=%.1f ms",
            static_cast<int>(iters), static_cast<int>(out.size()), T, setup.proj_ms, pred_ms, joint_ms, conf_ms,
            setup.proj_ms + pred_ms + joint_ms + conf_ms);
    // A count at the cap fails even if the last frame was finished on that very pass.
    if (iters >= iteration_cap(T)) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
                static_cast<int>(iteration_cap(T)));
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

velora_status decode_rnnt_greedy_streaming(const HostDecoderWeights &w, const float *enc, int T, int D,
                                           LstmState &state, int &last_token, int frame_offset, int n_threads,
                                           std::vector<TdtToken> &out) {
    if (enc == nullptr || T < 1 || D < 1) return VELORA_ERR_INVALID_ARGUMENT;
    if (w.head_kind != 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this "
                                  "model's head is not RNN-T");
        return VELORA_ERR_NOT_IMPLEMENTED;
    }
    if (D != w.joint.enc_dim) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", D,
                w.joint.enc_dim);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int n_layers = static_cast<int>(w.predictor.layers.size()), H = w.predictor.hidden;
    // A state whose layer count or sizes do not fit the model, such as an empty one at the start
    // of a stream, is replaced by a fresh start instead of being rejected.
    bool valid = state.h.size() == static_cast<size_t>(n_layers) && state.c.size() == static_cast<size_t>(n_layers);
    for (int i = 0; valid && i < n_layers; ++i)
        valid = state.h[i].size() == static_cast<size_t>(H) && state.c[i].size() == static_cast<size_t>(H);
    if (!valid) {
        state.reset(n_layers, H);
        last_token = -1;
    }
    TransducerSetup setup(w, enc, T, D, n_threads, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    if (setup.status != VELORA_OK) return setup.status;
    // The loop works on copies, so a failure from here on leaves the caller's state and last token
    // as they were before the chunk. Tokens already appended to `out` are not taken back.
    LstmState a = state;
    int last = last_token;
    double pred_ms = 0.0, joint_ms = 0.0, conf_ms = 0.0;
    const int64_t iters =
        rnnt_loop(w, setup, T, a, last, frame_offset, out, nullptr, false, pred_ms, joint_ms, conf_ms);
    if (iters < 0) return VELORA_ERR_BACKEND;
    if (iters >= iteration_cap(T)) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                static_cast<int>(iteration_cap(T)));
        return VELORA_ERR_BACKEND;
    }
    // Committed only once the whole chunk has succeeded; the next chunk continues from this pair.
    state = std::move(a);
    last_token = last;
    return VELORA_OK;
}

} // namespace transducer
} // namespace velora
