// The run: stacked log-mel features, the encoder (captures, BPE window ids and masses), the draft and
// its slots, the projector's audio embeddings, the decoder's single pass and the collapse of its ids.
// The abort callback is polled before each stage.
#include "arch/granite_nar/run.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/granite_nar/draft.h"
#include "arch/granite_nar/graphs.h"
#include "arch/granite_nar/nar_model.h"
#include "arch/granite_nar/nar_session.h"
#include "common/llm/result.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace granite_nar {
namespace {

constexpr uint64_t k_ctx_encoder = 0x2000000;
constexpr uint64_t k_ctx_projector = 0x1000000;
constexpr uint64_t k_ctx_decoder = 0x8000000;
constexpr size_t k_sched_nodes = 32768;

velora_status fail(velora_status st, const char *line) {
    log_msg(VELORA_LOG_ERROR, "%s", line);
    return st;
}

// Runs one stage's graph on the session's scheduler. The time is stored even when the compute
// fails, and a null elapsed skips it, as the projector stage does.
velora_status compute(GraniteNarSession &s, ggml_cgraph *graph, const char *what, int64_t *elapsed) {
    configure_sched_n_threads(s.sched, s.n_threads);
    const int64_t t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, graph);
    if (elapsed != nullptr) *elapsed = us_since(t0);
    if (gs == GGML_STATUS_SUCCESS) return VELORA_OK;
    log_msg(VELORA_LOG_ERROR, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(gs));
    return VELORA_ERR_BACKEND;
}

// Copies a whole tensor to the host; the element type must be 32-bit integer, because the byte
// count is worked out from int32_t.
std::vector<int32_t> read_ids(const ggml_tensor *t) {
    std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
    return v;
}

// Fills s.features and s.n_frames. The later stages size their graphs and their audio-token count
// from that frame count, so this has to run first.
velora_status front_end(GraniteNarSession &s, const GraniteNarModel &m, const float *pcm, int n_samples) {
    const int64_t t0 = now_us();
    int32_t T = 0;
    if (velora_status st = compute_mel_encoder_input(*m.mel, pcm, n_samples, s.n_threads, s.features, T)) {
        log_msg(VELORA_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", velora_status_string(st));
        return st;
    }
    s.n_frames = T;
    s.frontend_us = us_since(t0);
    if (debug::enabled()) {
        const int64_t shape[2] = {T, m.hparams.input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    return VELORA_OK;
}

// The encoder: the captures into the session, the draft from the BPE head.
velora_status encode(GraniteNarSession &s, const GraniteNarModel &m, std::vector<int32_t> &draft) {
    const GraniteNarHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder))
        return fail(VELORA_ERR_OUT_OF_MEMORY, "granite_nar run: compute context allocation failed — out of memory.");
    const GraniteNarEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, s.n_frames, s.enc_flash);
    if (g.graph == nullptr || g.cat_out == nullptr) return VELORA_ERR_GGUF_LOAD;
    // The scheduler is created here and nowhere else in the run; the projector and decoder stages
    // allocate on it, so encode must precede them.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, "granite_nar", k_sched_nodes))
        return fail(VELORA_ERR_BACKEND, "granite_nar run: sched_new failed");
    if (!graph_exec::alloc_graph(s, g.graph, "granite_nar", 465))
        return fail(VELORA_ERR_OUT_OF_MEMORY, "granite_nar run: encoder graph allocation failed — out of memory.");
    // Inputs can be written only once the graph is allocated, as the tensors have no memory before
    // that. The other two stages keep the same order.
    upload_encoder_inputs(g, hp, s.features);
    if (velora_status st = compute(s, g.graph, "encoder", &s.encode_us)) return st;
    for (const ggml_tensor *t : g.dumps)
        debug::dump_tensor(ggml_get_name(t), t, "encoder");
    // The captures are copied to the host because the projector is a separate graph, built in a
    // new compute context, and takes them as an ordinary input.
    graph_exec::read_f32(g.cat_out, 0, ggml_nelements(g.cat_out), s.captures);
    draft.clear();
    // Without BPE outputs or windows the draft stays empty and the stage still succeeds; the run
    // then ends with an empty text.
    if (g.bpe_ids.empty() || g.n_windows < 1) return VELORA_OK;
    std::vector<float> masses;
    graph_exec::read_f32(g.window_mass, 0, g.n_windows, masses);
    std::vector<int32_t> ids;
    // The window ids may be spread over several tensors. Appending them in list order keeps ids[i]
    // paired with masses[i], and the collapse below fails if the two counts differ.
    for (const ggml_tensor *t : g.bpe_ids) {
        const std::vector<int32_t> chunk = read_ids(t);
        ids.insert(ids.end(), chunk.begin(), chunk.end());
    }
    if (!collapse_bpe_window_ids(ids, masses, hp.bpe_blank_id, draft)) {
        log_msg(VELORA_LOG_ERROR, "granite_nar run: BPE head emitted %zu window ids but %zu window masses", ids.size(),
                masses.size());
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

// The projector: the first A audio embeddings into the session, A = min(T / downsample_rate, tokens).
velora_status project(GraniteNarSession &s, const GraniteNarModel &m) {
    const GraniteNarHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_projector))
        return fail(VELORA_ERR_OUT_OF_MEMORY,
                    "granite_nar run: projector compute context allocation failed — out of memory.");
    const GraniteNarProjectorGraph g = build_projector_graph(s.graph_ctx, m.weights, hp, s.n_frames);
    if (g.graph == nullptr || g.out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "granite_nar", 586))
        return fail(VELORA_ERR_OUT_OF_MEMORY, "granite_nar run: projector graph allocation failed — out of memory.");
    graph_exec::set_input_f32(g.enc_in, s.captures);
    // Allocated graph memory holds arbitrary bytes, so the padding has to be written explicitly;
    // the vector is created zero-filled.
    if (g.t_pad_zero != nullptr)
        graph_exec::set_input_f32(g.t_pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(g.t_pad_zero))));
    if (velora_status st = compute(s, g.graph, "projector", nullptr)) return st;
    debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    debug::dump_tensor("proj.out", g.out, "projector");
    // Counts only tokens backed by a full run of real frames. With T = 32, rate 5 and block_size
    // 15, the projector yields 9 tokens but 32 / 5 = 6 are kept. The other bound matters when the
    // rate does not divide the block: T = 80, rate 5 and block_size 16 allow 16 by rate, but 5
    // windows of 3 give 15.
    const int32_t by_rate = hp.downsample_rate > 0 ? s.n_frames / hp.downsample_rate : 0;
    s.n_audio = std::min(by_rate, g.n_tokens);
    // Tokens are rows of llm_dim floats in time order, so reading from offset 0 keeps the earliest
    // n_audio of them and leaves the padded tail behind.
    graph_exec::read_f32(g.out, 0, int64_t{hp.llm_dim} * s.n_audio, s.audio_embd);
    return VELORA_OK;
}

// The decoder's pass over the audio embeddings and the slots; the collapsed ids into `tokens`.
velora_status decode(GraniteNarSession &s, const GraniteNarModel &m, const std::vector<int32_t> &slots,
                     std::vector<int32_t> &tokens) {
    const GraniteNarHParams &hp = m.hparams;
    if (!graph_exec::new_compute_ctx(s, k_ctx_decoder))
        return fail(VELORA_ERR_OUT_OF_MEMORY,
                    "granite_nar run: decoder compute context allocation failed — out of memory.");
    const int32_t Tt = static_cast<int32_t>(slots.size());
    // Full logits are asked for only while dumping is on. The graph may then give logits, and the
    // best id per slot is found on the host; otherwise it gives ids directly. Both routes collapse
    // the ids and drop eos_id.
    const bool want_logits = debug::enabled();
    const GraniteNarForwardGraph g =
        build_forward_graph(s.graph_ctx, m.weights, hp, s.n_audio, Tt, s.dec_flash, want_logits);
    if (g.graph == nullptr || (g.text_logits == nullptr && g.ids.empty())) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, "granite_nar", 690))
        return fail(VELORA_ERR_OUT_OF_MEMORY, "granite_nar run: decoder graph allocation failed — out of memory.");
    graph_exec::set_input_f32(g.audio_in, s.audio_embd);
    graph_exec::set_input_i32(g.text_ids, slots);
    // Positions run 0, 1, 2 and so on without a gap or restart over the whole sequence.
    std::vector<int32_t> positions(static_cast<size_t>(g.n_positions));
    for (size_t i = 0; i < positions.size(); ++i)
        positions[i] = static_cast<int32_t>(i);
    graph_exec::set_input_i32(g.positions, positions);
    if (velora_status st = compute(s, g.graph, "decoder", &s.decode_us)) return st;
    debug::dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
    if (g.text_logits != nullptr) {
        debug::dump_tensor("dec.text_logits", g.text_logits, "decoder");
        std::vector<float> logits;
        graph_exec::read_f32(g.text_logits, 0, ggml_nelements(g.text_logits), logits);
        argmax_collapse_drop_eos(logits.data(), hp.vocab_size, Tt, hp.eos_id, tokens);
        return VELORA_OK;
    }
    std::vector<int32_t> ids;
    // As with the encoder's ids, the chunks must be joined in order before collapsing, since a
    // repeat may straddle two chunks.
    for (const ggml_tensor *t : g.ids) {
        const std::vector<int32_t> chunk = read_ids(t);
        ids.insert(ids.end(), chunk.begin(), chunk.end());
    }
    collapse_drop_eos(ids, hp.eos_id, tokens);
    return VELORA_OK;
}

// Turns the abort flag into a status, so a poll can be chained like any other stage. Polling
// happens between stages; this helper does not interrupt a compute already under way.
velora_status aborted(GraniteNarSession &s) { return s.abort_requested() ? VELORA_ERR_ABORTED : VELORA_OK; }

} // namespace

// The session may lower the model's limit but not raise it. With a maximum of 4096, a setting of
// 2048 gives 2048, while 0, a negative value or 8192 gives 4096.
int32_t run_context(int32_t session_ctx, int32_t max_positions) {
    return session_ctx > 0 && session_ctx < max_positions ? session_ctx : max_positions;
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    (void)params; // no per-run option changes what the model does
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    // The casts are unchecked: the session must have come from this family's init_context.
    auto &s = static_cast<GraniteNarSession &>(*base);
    const auto &m = static_cast<const GraniteNarModel &>(*s.model);
    debug::init();
    // The front end is built by load_weights, so a model with only its header loaded stops here.
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    const GraniteNarHParams &hp = m.hparams;
    // From here to the encoder, each step runs only if the status is still OK, so an abort or
    // failure skips the rest and is returned once below.
    velora_status st = aborted(s);
    if (st == VELORA_OK) st = front_end(s, m, pcm, n_samples);
    std::vector<int32_t> draft;
    if (st == VELORA_OK) st = aborted(s);
    if (st == VELORA_OK) st = encode(s, m, draft);
    if (st != VELORA_OK) return st;
    // An empty draft is a successful run with no text, and the projector and decoder are skipped.
    // Testing it before the length check means a very short clip without a draft gives an empty
    // result, not an error.
    if (draft.empty()) {
        llm::text_result(m.vocab, {}, hp.eos_id, n_samples, hp.frontend.sample_rate, s.result);
        return VELORA_OK;
    }
    // Fewer frames than one audio token takes leave the decoder no audio to attend to.
    if (s.n_frames < hp.downsample_rate) {
        log_msg(VELORA_LOG_ERROR, "granite_nar run: audio too short — %d encoder frames, %d per audio token",
                s.n_frames, hp.downsample_rate);
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    if (velora_status a = aborted(s)) return a;
    if (velora_status p = project(s, m)) return p;
    std::vector<int32_t> slots;
    // The decoder reads the draft together with its slots, so the length that counts against the
    // context is that of slots, not of draft.
    add_insertion_slots(draft, hp.eos_id, slots);
    const int32_t n_ctx = run_context(s.n_ctx, hp.max_position_embeddings);
    const int32_t n_slots = static_cast<int32_t>(slots.size());
    // This check has to wait for the projector, which sets n_audio. The sum is taken in 64 bits so
    // it cannot overflow. An exact fit is allowed: with a context of 4096, 3900 audio tokens and
    // 196 slots pass, and 197 are refused.
    if (int64_t{s.n_audio} + n_slots > n_ctx) {
        log_msg(VELORA_LOG_ERROR,
                "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
                "audio or see velora_capabilities.max_audio_ms.",
                s.n_audio, n_slots, n_ctx);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }
    // A multiplier of 12 scales each value by 1/12; zero or less leaves the embeddings alone and
    // avoids the division. The change is made in place, so the session keeps the scaled values
    // after the run, and it must happen once, before decode uploads them.
    if (hp.embedding_multiplier > 0.0f) {
        const float inv = 1.0f / hp.embedding_multiplier;
        for (float &v : s.audio_embd)
            v *= inv;
    }
    if (velora_status a = aborted(s)) return a;
    std::vector<int32_t> tokens;
    if (velora_status d = decode(s, m, slots, tokens)) return d;
    // Reached only when every stage succeeded. Apart from the empty-draft branch, this is the only
    // place where the run hands s.result over to be filled.
    llm::text_result(m.vocab, tokens, hp.eos_id, n_samples, hp.frontend.sample_rate, s.result);
    return VELORA_OK;
}

} // namespace granite_nar
} // namespace velora
