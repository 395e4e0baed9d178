// Chunked prefill and greedy decoding of the audio-LLM decoder.
#include "common/llm/greedy.h"

#include <algorithm>
#include <cmath>

#include "common/decode/step_window.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"

namespace velora {
namespace llm {
namespace {

constexpr int32_t k_min_kv = 1024;

velora_status oom(const char *caller, const char *what) {
    log_msg(VELORA_LOG_ERROR, "%s: %s — out of memory.", caller, what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// The prompt's dense rows lie inside it (interleaved ones at ascending positions).
bool rows_inside(const SplicedPrompt &p) {
    if (p.n_rows < 0 || (p.n_rows > 0 && p.rows == nullptr)) return false;
    if (p.row_positions == nullptr) return p.rows_at >= 0 && p.rows_at + p.n_rows <= p.n_tokens;
    // Strict ascent also rejects duplicates, so no two rows land on the same prompt position.
    for (int32_t r = 0; r < p.n_rows; ++r)
        if (p.row_positions[r] < 0 || p.row_positions[r] >= p.n_tokens ||
            (r > 0 && p.row_positions[r] <= p.row_positions[r - 1]))
            return false;
    return true;
}

} // namespace

// Doubling stops once need is met or the cap is reached, then the cap cuts the result: need 3000
// with cap 8192 gives 4096, with cap 2000 it gives 2000. A result below need is therefore possible
// and the caller has to allow for it.
int32_t kv_length_for(int64_t need, int32_t cap) {
    if (cap < 1) return 0;
    int64_t k = k_min_kv;
    while (k < need && k < cap)
        k *= 2;
    return static_cast<int32_t>(std::min<int64_t>(k, cap));
}

// The floor is applied before room, so room wins: 250 rows of 80 ms are 20 s, 240 tokens, raised
// to 256, but with room 100 the result is 100. A negative room gives 0.
int32_t audio_generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room) {
    constexpr double k_tokens_per_second = 12.0;
    constexpr int64_t k_least = 256;
    int64_t b = 0;
    if (n_audio >= 1 && ms_per_audio_token > 0.0) {
        const double v = std::min(ms_per_audio_token * n_audio / 1000.0 * k_tokens_per_second, 2147483647.0);
        b = v > 0.0 ? static_cast<int64_t>(v) : 0;
    } else if (n_audio >= 1) {
        b = n_audio;
    }
    b = std::min<int64_t>(std::max(b, k_least), room);
    return static_cast<int32_t>(std::max<int64_t>(b, 0));
}

// At least one spare row is kept even without lookahead: 1024 positions with lookahead 0 need 1025
// rows, so floor 1024 gives 2048.
int32_t verify_kv_length(int64_t positions, int32_t lookahead, int32_t floor) {
    if (floor < 1 || positions < 0) return 0;
    const int64_t need = positions + std::max<int64_t>(lookahead, 1);
    // 64-bit, so doubling can pass the 32-bit limit and be caught at the return instead of
    // wrapping.
    int64_t k = floor;
    while (k < need)
        k *= 2;
    return k > INT32_MAX ? 0 : static_cast<int32_t>(k);
}

int32_t effective_context(int32_t requested, int32_t model_max) {
    return requested >= 1 && requested < model_max ? requested : model_max;
}

ggml_type kv_element_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

int32_t argmax_lowest(const float *v, size_t n) {
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return static_cast<int32_t>(best);
}

// Runs the prompt front to back, building, allocating, uploading and computing a new graph for
// each chunk. cache.n_past is set here only after the last chunk, so a failure part way does not
// advance it, while `out` may already hold chunk counts and timings. An empty prompt runs no chunk
// and succeeds with first_token -1 and n_past 0.
velora_status run_prefill(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache,
                          const SplicedPrompt &prompt, const PrefillOpts &opts, const char *caller, uint64_t ctx_bytes,
                          PrefillOutcome &out, const std::function<void(const PrefillChunkGraph &)> &after) {
    out = PrefillOutcome{};
    const int32_t n = prompt.n_tokens;
    const int32_t chunk = causal_lm::prefill_chunk_size();
    // A prompt longer than the cache is a lack of context memory (7), not a malformed model.
    if (cache.k != nullptr && cache.v != nullptr && n > cache.n_ctx) {
        log_msg(VELORA_LOG_ERROR, "%s: T_prompt=%d exceeds kv_cache.n_ctx=%d",
                opts.graph_caller != nullptr ? opts.graph_caller : caller, n, cache.n_ctx);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const int32_t n_chunks = chunk > 0 ? (n + chunk - 1) / chunk : 0;
    // True means the family's callback has dealt with the event, so the driver's own line is
    // skipped; the returned status is the same either way. Chunk numbers are passed from 1.
    auto reported = [&](DecodeEvent e, int32_t first) {
        return opts.report && opts.report(e, first / chunk + 1, n_chunks);
    };
    for (int32_t first = 0; first < n; first += chunk) {
        const int32_t count = std::min(chunk, n - first);
        if (!graph_exec::new_compute_ctx(s, ctx_bytes)) return oom(caller, "prefill compute context allocation failed");
        PrefillChunkGraph g = build_prefill_chunk(s.graph_ctx, view, cache, prompt, first, count, opts,
                                                  opts.graph_caller != nullptr ? opts.graph_caller : caller);
        if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
        if (!graph_exec::alloc_graph(s, g.graph, caller, 20)) {
            if (reported(DecodeEvent::prefill_alloc_failed, first)) return VELORA_ERR_OUT_OF_MEMORY;
            log_msg(VELORA_LOG_ERROR,
                    "%s: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                    "velora_session_params.n_ctx or shorten the audio.",
                    caller, n);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        upload_prefill_chunk(g, prompt);
        const int64_t t0 = now_us();
        const ggml_status gs = graph_exec::compute_graph(s, g.graph);
        out.compute_us += now_us() - t0;
        if (gs != GGML_STATUS_SUCCESS) {
            if (reported(DecodeEvent::prefill_compute_failed, first)) return VELORA_ERR_BACKEND;
            log_msg(VELORA_LOG_ERROR, "%s: prefill graph compute failed (%d)", caller, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        ++out.chunks;
        // The graph lives in a context that the next pass makes anew, so the hook and the logits
        // read have to happen before the loop goes round.
        if (after) after(g);
        const bool last = first + count >= n;
        if (opts.all_logits || last) {
            std::vector<float> part;
            graph_exec::read_f32(g.logits, 0, ggml_nelements(g.logits), part);
            out.logits.insert(out.logits.end(), part.begin(), part.end());
        }
    }
    // The last vocab values belong to the final prompt position, whether one row or all rows were
    // collected.
    if (out.logits.size() >= static_cast<size_t>(view.vocab) && view.vocab > 0)
        out.first_token = argmax_lowest(out.logits.data() + out.logits.size() - static_cast<size_t>(view.vocab),
                                        static_cast<size_t>(view.vocab));
    cache.n_past = n;
    return VELORA_OK;
}

// Prompts are padded at the end to the longest active length T, so all share one graph, one mask
// and one set of positions 0 to T-1; last_idx marks where each real prompt ends. Unlike
// run_prefill, this does not set cache.n_past itself, so the caller has to track the sequence
// lengths.
velora_status run_prefill_batched(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache,
                                  const std::vector<SplicedPrompt> &prompts, const std::vector<char> &active,
                                  const char *caller, uint64_t ctx_bytes, std::vector<int32_t> &first_tokens,
                                  std::vector<float> *logits) {
    const int32_t n = static_cast<int32_t>(prompts.size());
    first_tokens.assign(prompts.size(), -1);
    int32_t t_max = 0, t_enc_max = 0;
    // Sequences past the end of `active` count as inactive. Only active ones size the graph, so a
    // long inactive prompt does not widen it.
    for (int32_t i = 0; i < n; ++i)
        if (i < static_cast<int32_t>(active.size()) && active[static_cast<size_t>(i)]) {
            t_max = std::max(t_max, prompts[static_cast<size_t>(i)].n_tokens);
            t_enc_max = std::max(t_enc_max, prompts[static_cast<size_t>(i)].n_rows);
        }
    if (n < 1 || t_max < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: no active prompt to prefill", caller);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (!graph_exec::new_compute_ctx(s, ctx_bytes)) return oom(caller, "prefill compute context allocation failed");
    BatchedPrefillGraph g = build_prefill_batched(s.graph_ctx, view, cache, t_max, t_enc_max, n, true, caller);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, caller, 22)) return oom(caller, "batched prefill graph allocation failed");

    const size_t T = static_cast<size_t>(t_max), H = static_cast<size_t>(view.hidden);
    std::vector<int32_t> ids(T * prompts.size(), 0), last(prompts.size(), 0), pos(T);
    // keep starts at 1 and dense at 0, so positions without a dense row use their token embedding
    // alone, padding included.
    std::vector<float> dense(T * prompts.size() * H, 0.0f), keep(T * prompts.size(), 1.0f);
    std::vector<int64_t> rows(T * prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        for (size_t t = 0; t < T; ++t)
            rows[i * T + t] = static_cast<int64_t>(t);
        const SplicedPrompt &p = prompts[i];
        if (i >= active.size() || !active[i] || p.n_tokens < 1 || p.ids == nullptr) continue;
        if (!rows_inside(p)) {
            log_msg(VELORA_LOG_ERROR, "%s: dense rows of prompt %zu lie outside it", caller, i);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        std::copy(p.ids, p.ids + p.n_tokens, ids.begin() + static_cast<long>(i * T));
        for (int32_t r = 0; r < p.n_rows; ++r) {
            const int32_t in_prompt = p.row_positions != nullptr ? p.row_positions[r] : p.rows_at + r;
            // Flat index across the batch: with T 5, position 2 of sequence 1 is 7, and its floats
            // start at 7 x H.
            const size_t at = i * T + static_cast<size_t>(in_prompt);
            keep[at] = p.sum_rows ? 1.0f : 0.0f;
            std::copy(p.rows + static_cast<size_t>(r) * H, p.rows + static_cast<size_t>(r + 1) * H,
                      dense.begin() + static_cast<long>(at * H));
        }
        last[i] = p.n_tokens - 1;
    }
    for (size_t t = 0; t < T; ++t)
        pos[t] = static_cast<int32_t>(t);
    std::vector<ggml_fp16_t> mask(T * T);
    causal_lm::fill_prefill_chunk_mask(mask.data(), t_max, t_max, 0);
    graph_exec::set_input_i32(g.input_ids, ids);
    graph_exec::set_input_f32(g.dense, dense);
    graph_exec::set_input_f32(g.keep, keep);
    graph_exec::set_input_i32(g.positions, pos);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    graph_exec::set_input_i64(g.kv_idx, rows);
    graph_exec::set_input_i32(g.last_idx, last);
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: batched prefill graph compute failed (%d)", caller, static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    std::vector<int32_t> arg(prompts.size());
    ggml_backend_tensor_get(g.argmax, arg.data(), 0, arg.size() * sizeof(int32_t));
    for (size_t i = 0; i < prompts.size(); ++i)
        if (i < active.size() && active[i]) first_tokens[i] = arg[i];
    if (logits != nullptr) graph_exec::read_f32(g.logits, 0, ggml_nelements(g.logits), *logits);
    return VELORA_OK;
}

// Invariant between steps: the last entry of `tokens` has been chosen but not yet fed, and
// cache.n_past is the position where it goes. After a 100-token prompt the first token is fed at
// 100, its argmax is appended and n_past becomes 101. An empty list, or one that already ends with
// eos, returns at once with zeroed stats.
velora_status run_greedy(SessionCore &s, const DecoderView &view, causal_lm::KvCache &cache, const GreedyConfig &cfg,
                         std::vector<int32_t> &tokens, Stop &stop, GreedyStats *stats) {
    GreedyStats local;
    GreedyStats &st = stats != nullptr ? *stats : local;
    st = GreedyStats{};
    stop = Stop::end_token;
    if (tokens.empty() || tokens.back() == cfg.eos) return VELORA_OK;

    int32_t n_kv = std::min(cfg.n_kv, cache.n_ctx);
    // A kv_cap at or below the starting window leaves no room to grow, so the default 0 means a
    // fixed window.
    const int32_t cap = std::max(cfg.kv_cap, n_kv);
    StepGraph g;
    // Used for the first graph and again after each growth, because a graph is built for one n_kv.
    // It replaces g, so tensor handles from the earlier graph must not be kept.
    auto build = [&]() -> velora_status {
        const int64_t t0 = now_us();
        if (!graph_exec::new_compute_ctx(s, cfg.ctx_bytes))
            return oom(cfg.step_caller, "compute context allocation failed");
        g = build_step(s.graph_ctx, view, cache, n_kv, cfg.flash, cfg.step_caller);
        if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
        if (!graph_exec::alloc_graph(s, g.graph, cfg.step_caller, 21)) {
            log_msg(VELORA_LOG_ERROR,
                    "%s: decode graph allocation failed — out of memory. Lower velora_session_params.n_ctx or "
                    "shorten the audio.",
                    cfg.step_caller);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        st.build_us += now_us() - t0;
        return VELORA_OK;
    };
    if (velora_status r = build()) return r;

    decode::StepWindow window(1, n_kv, cap);
    int32_t p = cache.n_past;
    window.reset(p);
    bool ended = false;
    // The budget counts the prefill's token: 5 allows 4 steps, and 1 runs none and ends as a
    // budget stop.
    while (static_cast<int64_t>(tokens.size()) < cfg.budget) {
        // Rows run from 0 to size - 1, so position 1024 is the first that a window of 1024 cannot
        // hold.
        if (p >= window.size()) {
            if (!window.grow_to(p)) break;
            // The cache is enlarged before the rebuild so that the new step graph is built over
            // it. A cache already long enough is kept.
            if (cache.n_ctx < window.size() &&
                !causal_lm::kv_grow(cache, cfg.backend, window.size(), view.params.head_dim, view.params.n_kv_heads,
                                    static_cast<int>(view.blocks.size()))) {
                if (!cfg.kv_grow_failed) return oom(cfg.step_caller, "KV cache growth failed");
                cfg.kv_grow_failed(window.size());
                return VELORA_ERR_OUT_OF_MEMORY;
            }
            n_kv = window.size();
            if (velora_status r = build()) return r;
        }
        // Polled before anything is fed, so on abort the tokens and n_past still agree.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        int64_t t0 = now_us();
        // Position p is opened in the host mask first, since the upload below sends that mask to
        // the device.
        window.reveal(p);
        const int32_t tok = tokens.back();
        const int64_t row = p;
        ggml_backend_tensor_set(g.token, &tok, 0, sizeof tok);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_row, &row, 0, sizeof row);
        window.upload(g.mask);
        int64_t t1 = now_us();
        st.set_us += t1 - t0;
        const ggml_status gs = graph_exec::compute_graph(s, g.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            if (!(cfg.report && cfg.report(DecodeEvent::step_compute_failed, static_cast<int32_t>(gs), 0)))
                log_msg(VELORA_LOG_ERROR, "%s: graph compute failed (%d)", cfg.step_caller, static_cast<int>(gs));
            return VELORA_ERR_BACKEND;
        }
        t0 = now_us();
        st.compute_us += t0 - t1;
        if (cfg.step_us != nullptr) cfg.step_us->push_back(t0 - t1);
        if (cfg.after_step) cfg.after_step(g, tokens.size());
        // Restarted so that time spent in after_step is not charged to get_us.
        t0 = now_us();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        st.get_us += now_us() - t0;
        ++st.steps;
        tokens.push_back(next);
        cache.n_past = ++p;
        // Tested before repetition, so a finished output is not also judged as a repeat; eos has
        // already been appended.
        if (next == cfg.eos) {
            ended = true;
            break;
        }
        // Returns VELORA_OK: the kind of ending travels in `stop`, which stop_status turns into a
        // status.
        if (stop_on_repetition(tokens, cfg.run_caller, VELORA_LOG_WARNING)) {
            stop = Stop::repetition;
            return VELORA_OK;
        }
    }
    // Both an exhausted budget and a window that cannot grow arrive here. The count is reported
    // before the trim, so the list may end up shorter than the logged number.
    if (!ended) {
        stop = Stop::budget;
        const int32_t n_tokens = static_cast<int32_t>(tokens.size());
        if (!(cfg.report && cfg.report(DecodeEvent::truncated, n_tokens, 0)))
            log_msg(
                VELORA_LOG_WARNING,
                "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
                "transcript may be incomplete.",
                cfg.run_caller, static_cast<int>(tokens.size()));
        trim_repetition_at_budget_stop(tokens, cfg.run_caller, VELORA_LOG_WARNING);
    }
    return VELORA_OK;
}

// Flags are set but never cleared here, so a normal end leaves earlier values in place.
velora_status stop_status(velora_session &s, Stop stop) {
    if (stop == Stop::repetition) {
        s.truncated = true;
        s.repetition = true;
        return VELORA_ERR_OUTPUT_REPETITION;
    }
    if (stop == Stop::budget) {
        s.truncated = true;
        return VELORA_ERR_OUTPUT_TRUNCATED;
    }
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
