// Prompt prefill, plain greedy decoding and the teacher-forced dump pass of the offline run.
#include "arch/voxtral_realtime/decode.h"

#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/speculative.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// The decoder cache for N positions and the drafts' lookahead: a verification pass writes rows up to
// cur + K with cur < N, so the cache holds N + K rows (the smallest of 2048, 4096, ... that does).
velora_status prepare_decoder_cache(Session &s, const Model &m, int32_t N, int32_t drafts) {
    const HParams &hp = m.hparams;
    const int32_t need = llm::verify_kv_length(N, drafts, k_initial_kv);
    // A cache that is already large enough is kept, so it only grows over a session. With N = 2046
    // and K = 4 the need is 2050 rows, hence 4096. A need below 1 also enters here and is reported
    // as out of memory.
    if (need < 1 || s.kv.n_ctx < need || s.kv.k == nullptr) {
        s.kv.free();
        if (need < 1 || !causal_lm::kv_init(s.kv, m.plan.primary, need, hp.dec.head_dim, hp.dec.n_kv_heads,
                                            hp.dec.n_layers, llm::kv_element_type(s.kv_type))) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed — out of memory.");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    // A reused cache still holds the previous run's rows; they are wiped and both counters
    // restarted.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_past = 0;
    s.kv.n_pos = 0;
    return VELORA_OK;
}

// The index counts elements, not bytes; the read goes through the backend because t may not be in
// host memory.
int32_t read_i32(const ggml_tensor *t, int64_t index) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, static_cast<size_t>(index) * sizeof(int32_t), sizeof v);
    return v;
}

// Plain greedy decoding over one reusable step graph attending to the first N rows.
velora_status decode_plain(Session &s, const Model &m, const DecodeConfig &cfg, std::vector<int32_t> &generated) {
    const HParams &hp = m.hparams;
    const int32_t N = cfg.n_audio, P = cfg.prompt, H = hp.dec.hidden;
    // Built and allocated once; each step only replaces the inputs. The mask therefore always
    // spans N rows, however few are filled.
    llm::StepGraph g = build_step_graph(s.graph_ctx, m.weights, hp, s.kv, s.scales.scale_all, N, s.dec_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "voxtral_realtime", 3)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: step graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    int32_t last = generated.back();
    // An additive mask: 0 opens a cache row, -inf hides it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t j = 0; j <= P; ++j)
        mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
    // Position p is at once the audio row, the rotary position and the cache row, and its input
    // token is the one chosen at p - 1. With P = 39 and N = 100 the steps run from 39 to 99, at
    // most 61 of them.
    for (int32_t p = P; p < N && last != m.ids.eos; ++p) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        // Opens the row this step writes, while later rows stay hidden.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        // The row input is 64-bit and the position input 32-bit, so p cannot be uploaded for both.
        const int64_t row = p;
        ggml_backend_tensor_set(g.token, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.audio_row, s.audio_embd.data() + static_cast<size_t>(p) * H, 0, H * sizeof(float));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_row, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: step compute failed");
            return VELORA_ERR_BACKEND;
        }
        last = read_i32(g.argmax, 0);
        s.kv.n_past = s.kv.n_pos = p + 2;
        // An end token is not stored; it ends the loop through its condition.
        if (last != m.ids.eos) generated.push_back(last);
    }
    return VELORA_OK;
}

} // namespace

// Needs P of at least 1, a cache with P rows or more, and the delay's scales already computed.
velora_status prefill_prompt(Session &s, const Model &m, const float *rows, int32_t P, int32_t &first_token,
                             std::vector<float> *logits) {
    if (velora_status st = fresh_ctx(s, 64, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    std::vector<int32_t> ids(static_cast<size_t>(P), m.ids.streaming_pad);
    ids[0] = m.ids.bos;
    // sp only points into ids and rows, so both must live until run_graph has called the upload.
    // The audio span starts at 0 and covers all P positions, the bos included.
    const llm::SplicedPrompt sp{ids.data(), P, rows, 0, P, true};
    llm::PrefillChunkGraph g =
        build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.scales.scale_all, sp, s.dec_flash, false);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    const velora_status st = run_graph(
        s, m, g.graph, [&] { llm::upload_prefill_chunk(g, sp); },
        "voxtral_realtime run: prefill graph allocation failed — out of memory.",
        "voxtral_realtime run: prefill compute failed");
    if (st != VELORA_OK) return st;
    first_token = read_i32(g.argmax, 0);
    // Read now, because the graph's tensors belong to s.graph_ctx, which the next fresh_ctx call
    // replaces.
    if (logits != nullptr) graph_exec::read_f32(g.logits, 0, ggml_nelements(g.logits), *logits);
    s.kv.n_past = s.kv.n_pos = P;
    return VELORA_OK;
}

velora_status decode_offline(Session &s, const Model &m, const DecodeConfig &cfg, std::vector<int32_t> &generated) {
    // Comes before the prefill, which writes into this cache.
    if (velora_status st = prepare_decoder_cache(s, m, cfg.n_audio, cfg.drafts)) return st;
    int32_t first = -1;
    if (velora_status st = prefill_prompt(s, m, s.audio_embd.data(), cfg.prompt, first, nullptr)) return st;
    generated.assign(1, first);
    // The prefill's graph can be dropped here: its token is already on the host and its rows live
    // in the cache's own buffer.
    if (velora_status st = fresh_ctx(s, 128, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    if (cfg.drafts == 0) return decode_plain(s, m, cfg, generated);
    return decode_speculative(s, m, cfg, generated);
}

// Run this only after decoding, as it overwrites the cache that decode_offline prepared and relies
// on that cache holding N rows.
velora_status teacher_forced_dump(Session &s, const Model &m, const DecodeConfig &cfg,
                                  const std::vector<int32_t> &generated) {
    const int32_t N = cfg.n_audio, P = cfg.prompt;
    // Id 11 extends a short sequence (the streaming pad where the vocabulary is smaller).
    const int32_t filler = 11 < m.hparams.vocab_size ? 11 : m.ids.streaming_pad;
    std::vector<int32_t> ids(static_cast<size_t>(P), m.ids.streaming_pad);
    ids[0] = m.ids.bos;
    ids.insert(ids.end(), generated.begin(), generated.end());
    // Cuts or extends to N. With N = 50 and P = 39, 20 generated tokens make 59 ids and lose 9,
    // while 5 make 44 and gain 6 fillers.
    ids.resize(static_cast<size_t>(N), filler);
    ggml_backend_buffer_clear(s.kv.buf, 0);
    if (velora_status st = fresh_ctx(s, 256, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    const llm::SplicedPrompt sp{ids.data(), N, s.audio_embd.data(), 0, N, true};
    // The final true asks for logits at every position, which the row reads below depend on.
    llm::PrefillChunkGraph g =
        build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.scales.scale_all, sp, s.dec_flash, true);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    const velora_status st = run_graph(
        s, m, g.graph, [&] { llm::upload_prefill_chunk(g, sp); },
        "voxtral_realtime run: tail-forward graph allocation failed — out of memory.",
        "voxtral_realtime run: teacher-forced dump compute failed");
    if (st != VELORA_OK) return st;
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec");
    debug::dump_tensor("dec.audio_injected", g.injected, "dec");
    // The first, middle (layers / 2) and last layers' outputs, each once where they coincide.
    debug::dump_tensor("dec.block.0.out", g.block_first, "dec");
    if (g.block_mid != nullptr && g.block_mid != g.block_first && g.block_mid != g.block_last)
        debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec");
    if (g.block_last != nullptr) debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec");
    debug::dump_tensor("dec.out_before_head", g.before_head, "dec");
    const int64_t V = m.hparams.vocab_size;
    std::vector<float> row;
    // Row P - 1 is the one that chose the first token. Position P + j holds generated token j, so
    // row P + 7 follows the eighth: rows 38 and 46 for P = 39.
    for (const auto &[name, pos] : {std::pair{"dec.logits_raw", P - 1}, std::pair{"dec.logits_raw.gen8", P + 7}}) {
        // A short recording may have no such position, and then that dump is skipped.
        if (pos >= N) continue;
        graph_exec::read_f32(g.logits, int64_t{pos} * V, V, row);
        const int64_t shape[1] = {V};
        debug::dump_host_f32(name, row.data(), V, shape, 1, "dec");
    }
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
