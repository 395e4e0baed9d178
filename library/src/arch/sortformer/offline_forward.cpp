/*
 * Runs a whole clip through the encoder, projection, transformer and speaker head in one graph,
 * and dumps the tensor of each stage. It borrows the session's graph context, scheduler and
 * offline mel, which the caller must have filled beforehand. The order is fixed: build and mark
 * the tensors, allocate the graph, write the inputs, compute, then dump. The predictions go to the
 * dump alone and are not handed back.
 */
#include "arch/sortformer/offline_forward.h"

#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "arch/sortformer/sortformer_session.h"
#include "common/fastconformer/encoder_graph.h"
#include "common/fastconformer/encoder_inputs.h"
#include "common/sortformer_core/graphs.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace sortformer {
namespace {

constexpr size_t k_forward_ctx_bytes = 16u << 20;

} // namespace

velora_status offline_debug_forward(SortformerSession &s, const SortformerModel &m, int32_t n_mels, int32_t n_frames) {
    // A context left from earlier work is released first, and the session is notified while that
    // context still exists. Clearing the pointer keeps it from being freed twice.
    if (s.graph_ctx != nullptr) {
        s.on_scratch_released();
        ggml_free(s.graph_ctx);
        s.graph_ctx = nullptr;
    }
    // The last field is no_alloc: the 16 MiB hold tensor and graph descriptions, while tensor data
    // gets its memory from the scheduler.
    ggml_init_params ip = {k_forward_ctx_bytes, nullptr, true};
    s.graph_ctx = ggml_init(ip);
    if (s.graph_ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    ggml_context *ctx = s.graph_ctx;
    fastconformer::EncoderBuild b = fastconformer::build_encoder_graph(
        ctx, m.encoder_weights, m.encoder, n_frames, GGML_TYPE_F32, m.backend_name.c_str(), 1, false, false, 0);
    if (b.graph == nullptr || b.output == nullptr || b.mel_in == nullptr) return VELORA_ERR_GGUF_LOAD;
    const int E = static_cast<int>(b.output->ne[0]), T = static_cast<int>(b.output->ne[1]);
    // Reshaping needs contiguous data, hence the ggml_cont copy first.
    ggml_tensor *enc = debug::mark_tensor_for_dump(ggml_reshape_2d(ctx, ggml_cont(ctx, b.output), E, T));
    ggml_tensor *proj = nullptr, *tf = nullptr;
    ggml_tensor *preds = build_speaker_head(ctx, m.hparams, m.weights, enc, T, &proj, &tf);
    if (preds == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Marking has to precede allocation, so that the scheduler keeps these buffers intact until
    // they are dumped.
    debug::mark_tensor_for_dump(proj);
    debug::mark_tensor_for_dump(tf);
    debug::mark_tensor_for_dump(preds);
    ggml_build_forward_expand(b.graph, preds);

    if (!ensure_diarize_scheduler(s, m)) return VELORA_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "sortformer", 3, T)) return VELORA_ERR_OUT_OF_MEMORY;
    // The byte count comes from the tensor, so offline_mel must hold at least n_mels x n_frames
    // values.
    ggml_backend_tensor_set(b.mel_in, s.offline_mel.data(), 0, ggml_nbytes(b.mel_in));
    const int64_t mel_shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.offline_mel.data(), static_cast<int64_t>(s.offline_mel.size()), mel_shape, 2,
                         "frontend");
    if (b.pos_emb != nullptr) {
        std::vector<float> table, inv_freq;
        const int rows = static_cast<int>(b.pos_emb->ne[1]);
        // The last argument is the index of the middle row, the zero offset: 199 rows give 99.
        fastconformer::fill_pos_table(table, inv_freq, m.encoder.d_model, rows, (rows - 1) / 2);
        ggml_backend_tensor_set(b.pos_emb, table.data(), 0, ggml_nbytes(b.pos_emb));
    }
    if (b.attn_mask != nullptr) {
        const std::vector<float> mask = fastconformer::attention_mask_values(b, m.encoder);
        ggml_backend_tensor_set(b.attn_mask, mask.data(), 0, ggml_nbytes(b.attn_mask));
    }
    if (compute_sched_graph(s.sched, b.graph, s.n_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    debug::dump_tensor("enc.fastconformer.out", enc, "encoder");
    debug::dump_tensor("enc.encoder_proj.out", proj, "encoder");
    debug::dump_tensor("enc.transformer.out", tf, "encoder");
    debug::dump_tensor("diar.preds_offline", preds, "encoder");
    return VELORA_OK;
}

} // namespace sortformer
} // namespace velora
