/*
 * Turns one utterance's PCM into decoder-width embeddings. encode_one walks the samples in fixed
 * chunks; each goes through the mel front end, frame_major and encode_chunk, which appends the
 * frames backed by real audio to a host buffer. When the loop ends, run_adaptor makes a single
 * pass over that buffer. Both graph passes share the session's context and scheduler, so results
 * are read back to the host before the next graph is built.
 */
#include "arch/moss/encoder.h"

#include <algorithm>
#include <cstdio>

#include "arch/moss/audio_span.h"
#include "common/nn/graph_ops.h"
#include "common/whisper_encoder/graph.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace moss {
namespace {

constexpr uint64_t k_ctx_bytes = 16u << 20;
constexpr size_t k_adaptor_nodes = 2048;

// The front end's mel (band-major) as the encoder takes it: one frame's mels contiguous.
void frame_major(const std::vector<float> &mel, int32_t n_mels, int32_t n_frames, std::vector<float> &out) {
    out.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames));
    // With 2 mels and 3 frames, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
    for (int32_t b = 0; b < n_mels; ++b)
        for (int32_t t = 0; t < n_frames; ++t)
            out[static_cast<size_t>(t) * n_mels + b] = mel[static_cast<size_t>(b) * n_frames + t];
}

void dump_encoder(ggml_cgraph *graph, const whisper_encoder::EncoderGraph &g, int32_t n_layers) {
    debug::dump_tensor("enc.pos_add.out", ggml_graph_get_tensor(graph, "enc.embed.out"), "enc.pos_add");
    // front() and back() are undefined on an empty vector; the last block's name takes its index
    // from n_layers, 23 for 24 layers.
    if (!g.block_outputs.empty()) {
        debug::dump_tensor("enc.block.0.out", g.block_outputs.front(), "enc.block.0");
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers - 1);
        debug::dump_tensor(name, g.block_outputs.back(), "enc.block.last");
    }
    debug::dump_tensor("enc.ln_post.out", g.output, "enc.ln_post");
}

// One chunk's encoder pass; its first `keep` frames appended to `kept`.
velora_status encode_chunk(MossSession &s, const MossModel &m, const std::vector<float> &frames, int32_t n_frames,
                           int32_t keep, bool dump, std::vector<float> &kept, int64_t &encode_us) {
    const MossHParams &hp = m.hparams;
    const int64_t t0 = now_us();
    if (!graph_exec::new_compute_ctx(s, k_ctx_bytes)) return VELORA_ERR_OUT_OF_MEMORY;
    whisper_encoder::EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, s.enc_flash);
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "moss", 1)) return VELORA_ERR_OUT_OF_MEMORY;
    // Inputs can be written only after alloc_graph has given the tensors memory, and before the
    // compute that reads them.
    graph_exec::set_input_f32(g.mel_in, frames);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moss encode: encoder graph compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Covers graph build, allocation, upload and compute; the dump and read-back below are left
    // out, and a failed pass adds nothing.
    encode_us += now_us() - t0;
    if (dump && debug::enabled()) dump_encoder(g.graph, g, hp.enc.n_layers);
    const int32_t t_whisper = static_cast<int32_t>(g.output->ne[1]);
    // The read below takes keep whole frames, so a shorter output would be read past its end.
    if (t_whisper < keep) {
        log_msg(VELORA_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep, t_whisper);
        return VELORA_ERR_GGUF_LOAD;
    }
    std::vector<float> out;
    // ne[0] is the frame width and frames lie contiguous, so the first keep x width floats are
    // exactly the leading frames; those that come from padding stay behind.
    graph_exec::read_f32(g.output, 0, int64_t{keep} * g.output->ne[0], out);
    kept.insert(kept.end(), out.begin(), out.end());
    return VELORA_OK;
}

velora_status run_adaptor(MossSession &s, const MossModel &m, const std::vector<float> &kept, int32_t t_trim, bool dump,
                          std::vector<float> &embeddings, int32_t &n_tokens, int64_t &encode_us) {
    const int64_t t0 = now_us();
    if (!graph_exec::new_compute_ctx(s, k_ctx_bytes)) return VELORA_ERR_OUT_OF_MEMORY;
    AdaptorGraph g = build_adaptor_graph(s.graph_ctx, m.weights, m.hparams, t_trim);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "moss", 2)) return VELORA_ERR_OUT_OF_MEMORY;
    // kept already lies frame after frame, the layout of [d, T_trim], so it uploads without
    // reordering.
    graph_exec::set_input_f32(g.input, kept);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moss encode: adaptor graph compute failed");
        return VELORA_ERR_BACKEND;
    }
    encode_us += now_us() - t0;
    if (dump && debug::enabled()) {
        debug::dump_tensor("enc.merge.out", g.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", g.output, "enc.adaptor");
    }
    n_tokens = g.n_tokens;
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), embeddings);
    return VELORA_OK;
}

} // namespace

int64_t chunk_samples(const MossHParams &hp) {
    return hp.frontend.n_samples >= 1 ? hp.frontend.n_samples : int64_t{30} * hp.frontend.sample_rate;
}

whisper_encoder::EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                  int32_t n_mel_frames, bool use_flash) {
    // The encoder halves the time axis, two mel frames to one output frame, so the count has to be
    // even.
    if (n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(VELORA_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
        return {};
    }
    whisper_encoder::EncoderGraphOptions opts;
    opts.log_name = "moss encoder";
    return whisper_encoder::build_encoder(ctx, w.encoder, hp.enc, n_mel_frames, use_flash, opts);
}

AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int32_t t_trim) {
    AdaptorGraph g;
    const int32_t merge = hp.audio_merge_size;
    if (ctx == nullptr || t_trim < 1 || merge < 1 || t_trim % merge != 0) {
        log_msg(VELORA_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", t_trim, merge);
        return g;
    }
    const int64_t d = hp.enc.d_model;
    // 52 frames with merge 4 give 13 tokens; the check above rules out a remainder, which the
    // reshape below could not hold.
    g.n_tokens = t_trim / merge;
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t_trim);
    ggml_set_name(g.input, "enc.merge.in");
    ggml_set_input(g.input);
    // Each audio token is `merge` consecutive frames, earliest first.
    g.merged = ops::named(ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, d * merge, g.n_tokens)), "enc.merge.out");
    const MossAdaptor &a = w.adaptor;
    ggml_tensor *x = ggml_add(ctx, ggml_mul_mat(ctx, a.fc1_w, g.merged), a.fc1_b);
    x = ggml_silu(ctx, x);
    x = ggml_add(ctx, ggml_mul_mat(ctx, a.fc2_w, x), a.fc2_b);
    // ggml_norm only centres and scales each token's H values, so the learned scale and bias are
    // applied as separate steps. The epsilon is the decoder's.
    x = ggml_mul(ctx, ggml_norm(ctx, x, hp.dec_rms_norm_eps), a.norm_out_w);
    if (a.norm_out_b != nullptr) x = ggml_add(ctx, x, a.norm_out_b);
    g.output = ops::named(x, "enc.adaptor.out");
    ggml_set_output(g.output);
    debug::mark_tensor_for_dump(g.merged);
    debug::mark_tensor_for_dump(g.output);
    ggml_cgraph *graph = graph_exec::new_graph_over(ctx, k_adaptor_nodes, g.output, "moss adaptor");
    if (graph == nullptr) return AdaptorGraph{};
    ggml_build_forward_expand(graph, g.merged);
    g.graph = graph;
    return g;
}

velora_status encode_one(MossSession &s, const MossModel &m, const float *pcm, int samples, bool dump,
                         std::vector<float> &embeddings, int32_t &n_tokens, int64_t &frontend_us, int64_t &encode_us) {
    const MossHParams &hp = m.hparams;
    // Cleared before any check, so every failure leaves it at 0; the two time counters are added
    // to, not reset.
    n_tokens = 0;
    const int64_t C = chunk_samples(hp);
    if (!graph_exec::ensure_scheduler(s, m.plan, "moss")) return VELORA_ERR_BACKEND;
    if (samples < 1 || pcm == nullptr) {
        log_msg(VELORA_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
        return VELORA_ERR_GGUF_LOAD;
    }
    std::vector<float> chunk(static_cast<size_t>(C)), frames, kept;
    int64_t t_trim = 0;
    // 70 s at 16 kHz with 480000-sample chunks starts at 0, 480000 and 960000, the last holding
    // 160000 real samples; at 1280 samples per token that is 375 + 375 + 125 = 875 tokens.
    for (int64_t start = 0; start < samples; start += C) {
        const int64_t real = std::min<int64_t>(samples - start, C);
        const int32_t tokens = audio_token_length(real, hp);
        if (tokens < 1) {
            log_msg(VELORA_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                    static_cast<int>(real));
            return VELORA_ERR_GGUF_LOAD;
        }
        // Every chunk is analysed at full length, so every encoder graph has one shape.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        // The zero fill matters for a short last chunk: without it the previous chunk's samples
        // would follow the real ones.
        std::copy(pcm + start, pcm + start + real, chunk.begin());
        const int64_t t0 = now_us();
        int32_t n_mels = 0, n_frames = 0;
        const int32_t fst = m.mel->compute(chunk.data(), chunk.size(), s.features, n_mels, n_frames, s.n_threads);
        frontend_us += now_us() - t0;
        if (fst != 0) {
            const velora_status st = m.mel->run_status(fst, chunk.size());
            log_msg(VELORA_LOG_ERROR, "moss encode: mel compute failed (%s)", velora_status_string(st));
            return st;
        }
        if (start == 0 && dump && debug::enabled()) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        frame_major(s.features, n_mels, n_frames, frames);
        // Counted from real samples, not the padded length: 16000 samples at 1280 per token round
        // up to 13 tokens, so with merge 4 the first 52 encoder frames are kept.
        const int32_t keep = tokens * hp.audio_merge_size;
        // Only the first chunk is dumped, since the dump names are the same for every chunk.
        if (velora_status st = encode_chunk(s, m, frames, n_frames, keep, dump && start == 0, kept, encode_us))
            return st;
        t_trim += keep;
    }
    // t_trim is summed in 64 bits and bounded here because the adaptor takes an int32_t.
    if (t_trim < 1 || t_trim % hp.audio_merge_size != 0 || t_trim > INT32_MAX) {
        log_msg(VELORA_LOG_ERROR, "moss encode: bad T_trim_total=%lld", static_cast<long long>(t_trim));
        return VELORA_ERR_GGUF_LOAD;
    }
    // Every chunk contributed a multiple of merge frames, so no audio token mixes frames from two
    // chunks.
    return run_adaptor(s, m, kept, static_cast<int32_t>(t_trim), dump, embeddings, n_tokens, encode_us);
}

} // namespace moss
} // namespace velora
