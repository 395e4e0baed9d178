// Features and encoder of a canary_qwen run: the log-mel, the encoder's length limit, the encoder
// graph with its relative positions, and the audio rows it gives.
#include <cstdio>
#include <utility>

#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_parts.h"
#include "common/llm/result.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace canary_qwen {
namespace {

// The graph may leave the middle or last block tensor null, and those dumps are then skipped. The
// block index appears in the tensor name only, not in the stage name.
void dump_encoder(const CanaryQwenEncoderGraph &g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.pre_encode.out", g.pre_encode, "encoder.pre_encode");
    debug::dump_tensor("enc.block.0.out", g.block_first, "encoder.block0");
    char name[64];
    if (g.block_mid != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.block_mid_index);
        debug::dump_tensor(name, g.block_mid, "encoder.block_mid");
    }
    if (g.block_last != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.block_last_index);
        debug::dump_tensor(name, g.block_last, "encoder.block_last");
    }
    debug::dump_tensor("enc.final", g.enc_final, "encoder.final");
    debug::dump_tensor("perception.proj.out", g.output, "perception.proj.out");
}

void quiet_log(bool quiet, const char *line) {
    if (!quiet) log_msg(VELORA_LOG_ERROR, "%s", line);
}

} // namespace

velora_status compute_mel(const CanaryQwenModel &m, const float *pcm, int n, int threads, std::vector<float> &mel,
                          int32_t &n_frames, bool quiet) {
    int32_t n_mels = 0;
    n_frames = 0;
    const int32_t fst = m.mel->compute(pcm, static_cast<size_t>(n), mel, n_mels, n_frames, threads);
    // The front end reports its own code; run_status maps it, with the sample count, to a library
    // status. quiet silences the message but not the status.
    if (fst != 0) {
        const velora_status st = m.mel->run_status(fst, static_cast<size_t>(n));
        if (!quiet)
            log_msg(VELORA_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", velora_status_string(st));
        // The front end received n_frames by reference, so it is cleared again to report no frames
        // on failure.
        n_frames = 0;
        return st;
    }
    // Dumped before the padding frame goes, while n_mels x n_frames still describes what the front
    // end produced.
    if (debug::enabled() && !quiet) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
    }
    // Works on mel and the count together; later steps must use this returned count, not the one
    // from compute.
    n_frames = m.mel->drop_nemo_padding_frame(mel, n_frames, static_cast<size_t>(n));
    return VELORA_OK;
}

velora_status check_encoder_length(const CanaryQwenHParams &hp, int32_t n_mel_frames, const char *caller) {
    const int32_t limit = hp.encoder.pos_emb_max_len, frames = encoder_frames(hp, n_mel_frames);
    // A limit below 1 means no limit. With 5000 positions, 5000 encoder frames pass and 5001 are
    // refused. A null caller skips the message and gets the same status.
    if (limit < 1 || frames <= limit) return VELORA_OK;
    if (caller != nullptr)
        log_msg(VELORA_LOG_ERROR,
                "%s: input too long — %d encoder frames exceed the encoder's %d positions. Shorten the audio (see "
                "velora_capabilities.max_audio_ms) or split it into segments.",
                caller, frames, limit);
    return VELORA_ERR_AUDIO_TOO_LONG;
}

velora_status encode_audio(CanaryQwenSession &s, const CanaryQwenModel &m, const std::vector<float> &mel,
                           int32_t n_frames, std::vector<float> &audio, int32_t &n_audio, int64_t &encode_us,
                           bool quiet) {
    const CanaryQwenHParams &hp = m.hparams;
    // This frees the context of the previous graph, so tensors of an earlier pass must not be used
    // after this point.
    if (reset_ctx(s, k_ctx_encoder_mib) != VELORA_OK) {
        quiet_log(quiet, "canary_qwen run: ggml_init failed (encoder)");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    CanaryQwenEncoderGraph g =
        build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, GGML_TYPE_COUNT, m.backend_name.c_str());
    if (g.graph == nullptr || g.output == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::ensure_session_scheduler(s, m.plan, "canary_qwen", 16384)) {
        quiet_log(quiet, "canary_qwen run: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    if (!graph_exec::alloc_graph(s, g.graph, "canary_qwen", 1)) {
        quiet_log(quiet, "canary_qwen run: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Inputs are written only after alloc_graph, because the tensors have no memory behind them
    // before it.
    graph_exec::set_input_f32(g.mel_in, mel);
    // The table has 2T - 1 rows, so T is recovered from the tensor itself: 249 rows give (249 + 1)
    // / 2 = 125 frames. A graph without this input skips the step.
    if (g.pos_emb != nullptr) {
        build_relpos_emb_host(s.pos_emb, s.inv_freq, hp.encoder.d_model,
                              static_cast<int32_t>((g.pos_emb->ne[1] + 1) / 2));
        graph_exec::set_input_f32(g.pos_emb, s.pos_emb);
        if (debug::enabled() && !quiet) {
            // ggml puts the row length in ne[0], so the dump shape names the rows first.
            const int64_t shape[2] = {g.pos_emb->ne[1], g.pos_emb->ne[0]};
            debug::dump_host_f32("enc.pos_emb", s.pos_emb.data(), static_cast<int64_t>(s.pos_emb.size()), shape, 2,
                                 "encoder.pos_emb");
        }
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        if (!quiet) log_msg(VELORA_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    // The time covers the compute call alone, without graph building or input upload, and
    // encode_us stays unwritten when the pass fails.
    encode_us = us_since(t0);
    if (!quiet) dump_encoder(g);
    n_audio = static_cast<int32_t>(g.output->ne[1]);
    // Copies the rows to the host, so audio stays usable after the next reset_ctx frees this
    // graph.
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), audio);
    return VELORA_OK;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel &m, int32_t n_audio) {
    std::vector<int32_t> p = m.prompt_prefix_ids;
    // One placeholder id per audio row, so a prefix of 8, 100 rows and a suffix of 6 give the 114
    // tokens that prefill_arguments_ok expects. The clamp keeps a negative count from becoming a
    // huge size_t.
    p.insert(p.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), m.hparams.audio_locator_id);
    p.insert(p.end(), m.prompt_suffix_ids.begin(), m.prompt_suffix_ids.end());
    return p;
}

void shape_result(const CanaryQwenModel &m, std::vector<int32_t> tokens, int64_t n_samples,
                  velora_session::ResultSet &out) {
    // tokens is taken by value and moved on, so a caller that moves its list in pays for no copy.
    llm::text_result(m.vocab, std::move(tokens), m.hparams.eos_token_id, n_samples, m.caps.sample_rate, out);
}

} // namespace canary_qwen
} // namespace velora
