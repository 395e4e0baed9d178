// The funasr_nano encoder and adaptor passes of a run, and the result of decoded tokens.
#include <cstdio>
#include <utility>

#include "arch/funasr_nano/graphs.h"
#include "arch/funasr_nano/run_parts.h"
#include "common/llm/greedy.h"
#include "common/llm/result.h"
#include "common/nn/san_m.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace funasr_nano {
namespace {

void dump_encoder(const EncoderGraph &g) {
    if (!debug::enabled()) return;
    const sanm_encoder::StackOutputs &o = g.stack;
    auto dump = [](const ggml_tensor *t, const char *stage) {
        // The dump takes the name the tensor was given in the graph. Null outputs are skipped.
        if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
    };
    dump(o.embed, "encoder.embed.pos_added");
    dump(o.first, "encoder.encoders0.0");
    dump(o.block0, "encoder.encoders.0");
    dump(o.block_mid, "encoder.encoders.mid");
    dump(o.block_last, "encoder.encoders.last");
    dump(o.after_norm, "encoder.after_norm");
    dump(o.tp0, "encoder.tp_encoders.0");
    dump(o.tp_mid, "encoder.tp_encoders.mid");
    dump(o.tp_last, "encoder.tp_encoders.last");
    dump(o.out, "encoder.tp_norm");
}

void dump_adaptor(const AdaptorGraph &g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("adaptor.linear1.out", g.linear1, "adaptor.linear1");
    debug::dump_tensor("adaptor.linear2.out", g.linear2, "adaptor.linear2");
    // Null when the adaptor has no transformer blocks.
    if (g.block0 != nullptr) debug::dump_tensor("adaptor.blocks.0.out", g.block0, "adaptor.blocks.0");
    debug::dump_tensor("adaptor.out", g.out, "adaptor.out");
}

// The text is itself the format string, with code as its one argument, so it must be a literal
// with at most one %d. The quiet flag drops the log line but not the status.
velora_status fail(bool quiet, velora_status st, const char *text, int code = 0) {
    if (!quiet && text != nullptr) log_msg(VELORA_LOG_ERROR, text, code);
    return st;
}

} // namespace

velora_status reset_ctx(FunAsrNanoSession *s, int mib) {
    // Widened before the shift: 2048 MiB is 2^31 bytes, which a 32-bit int cannot hold.
    return graph_exec::new_compute_ctx(*s, static_cast<uint64_t>(mib) << 20) ? VELORA_OK : VELORA_ERR_OUT_OF_MEMORY;
}

int32_t run_context(const FunAsrNanoSession &s, const FunAsrNanoModel &m) {
    return llm::effective_context(s.n_ctx, m.hparams.dec.max_position_embeddings);
}

// Runs two graphs one after the other, with the encoder's output passing through host memory
// between them. The caller must have filled s.features with T rows of d_input values. The result
// is left in s.audio_embd, and encode_us is written only once the encoder has computed; the
// adaptor's time is not part of it.
velora_status encode_and_adapt(FunAsrNanoSession &s, const FunAsrNanoModel &m, int T, bool quiet, int64_t &encode_us) {
    const FunAsrNanoHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder))
        return fail(quiet, VELORA_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    const EncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T);
    // The builders return a record with null members for a bad argument.
    if (eg.graph == nullptr || eg.out == nullptr) return VELORA_ERR_GGUF_LOAD;
    // The adaptor pass below uses this same scheduler, so the node limit has to cover both graphs.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, k_family, 16384))
        return fail(quiet, VELORA_ERR_BACKEND, "funasr_nano run: ggml_backend_sched_new failed");
    if (!graph_exec::alloc_graph(s, eg.graph, k_family, 0))
        return fail(quiet, VELORA_ERR_OUT_OF_MEMORY,
                    "funasr_nano run: encoder graph allocation failed — out of memory.");
    graph_exec::set_input_f32(eg.features, s.features);
    // Built at the width d_input, not d_model, because it has the shape of the features, and
    // rebuilt on each call since T changes with the clip.
    sanm::build_sinusoidal_pe(s.pe, hp.enc.d_input, T);
    graph_exec::set_input_f32(eg.pe, s.pe);
    configure_sched_n_threads(s.sched, s.n_threads);
    // Started after allocation and upload, so encode_us measures the computation alone.
    const int64_t t0 = now_us();
    ggml_status gs = graph_exec::compute_graph(s, eg.graph);
    if (gs != GGML_STATUS_SUCCESS)
        return fail(quiet, VELORA_ERR_BACKEND, "funasr_nano run: encoder graph compute failed (%d)",
                    static_cast<int>(gs));
    encode_us = us_since(t0);
    dump_encoder(eg);
    // The output must be copied out here: eg's tensors live in the compute context that is
    // replaced next. With d_model 512 and T = 100 this reads 51,200 floats.
    graph_exec::read_f32(eg.out, 0, ggml_nelements(eg.out), s.encoder_out);

    if (!graph_exec::new_compute_ctx(s, k_ctx_adaptor)) return VELORA_ERR_OUT_OF_MEMORY;
    const AdaptorGraph ag = build_adaptor_graph(s.graph_ctx, m.weights, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, ag.graph, k_family, 1))
        return fail(quiet, VELORA_ERR_OUT_OF_MEMORY,
                    "funasr_nano run: adaptor graph allocation failed — out of memory.");
    // The buffer holds d_model x T values and the tensor encoder_dim x T, so the two widths must
    // be equal.
    graph_exec::set_input_f32(ag.in, s.encoder_out);
    gs = graph_exec::compute_graph(s, ag.graph);
    if (gs != GGML_STATUS_SUCCESS)
        return fail(quiet, VELORA_ERR_BACKEND, "funasr_nano run: adaptor graph compute failed (%d)",
                    static_cast<int>(gs));
    dump_adaptor(ag);
    // Holds llm_dim values for each of the T frames; the adaptor does not shorten the sequence.
    graph_exec::read_f32(ag.out, 0, ggml_nelements(ag.out), s.audio_embd);
    return VELORA_OK;
}

void shape_result(const FunAsrNanoModel &m, std::vector<int32_t> tokens, int64_t n_samples,
                  velora_session::ResultSet &out) {
    llm::text_result(m.vocab, std::move(tokens), m.hparams.eos_id, n_samples, m.hparams.fe.sample_rate, out);
}

} // namespace funasr_nano
} // namespace velora
