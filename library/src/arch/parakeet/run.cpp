// The parakeet run hook and the one-shot path: log-mel features, the encoder graph with its inputs,
// the host decoder of the head and the result.
#include <cmath>
#include <cstdlib>
#include <string>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/vad_graph.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"
#include "result_builder.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace parakeet {
namespace {

// Holds tensor and graph metadata only: the context is created with no_alloc, and the scheduler
// provides the memory for tensor data.
constexpr size_t k_compute_ctx_bytes = 4194304;
constexpr double k_full_attention_default_s = 120.0;

} // namespace

// The variable is looked up on each call. The whole string must parse as a finite, non-negative
// number, so "90" and "0" are accepted while "90s", "-1" and "inf" give a warning and the default.
double full_attention_limit_s() {
    const char *v = env::str("VELORA_PARAKEET_FULL_ATTENTION_MAX_S");
    if (v == nullptr) return k_full_attention_default_s;
    char *end = nullptr;
    const double s = std::strtod(v, &end);
    if (end != v && *end == '\0' && std::isfinite(s) && s >= 0.0) return s;
    log_msg(VELORA_LOG_WARNING,
            "parakeet: ignoring VELORA_PARAKEET_FULL_ATTENTION_MAX_S=\"%s\" (want seconds >= 0); using %.0f s", v,
            k_full_attention_default_s);
    return k_full_attention_default_s;
}

namespace {

// Returns a reference into the model, either to its own parameters or to the local-attention
// variant. A model without a variant keeps its own attention at any length.
const ParakeetHParams &choose_hparams(const ParakeetModel &m, int n_samples) {
    if (!m.local_variant.has_value()) return m.hparams;
    const ParakeetHParams &hp = m.hparams;
    const double limit_s = full_attention_limit_s();
    // The limit is in samples and has a floor of 256 subsampled frames. At 16000 Hz with hop 160
    // and subsampling 8, the default 120 s gives 1920000 samples; a setting of 5 s would give
    // 80000, but the floor raises it to 327680, or 20.48 s. A clip exactly at the limit still uses
    // full attention.
    const double limit = std::max(limit_s * hp.frontend.sample_rate,
                                  static_cast<double>(hp.subsampling_factor) * hp.frontend.hop_length * 256.0);
    if (static_cast<double>(n_samples) <= limit) return hp;
    log_msg(VELORA_LOG_INFO,
            "parakeet: %.1f s is past the %.0f s full-attention limit; offline encoder uses local attention [%d, %d]",
            static_cast<double>(n_samples) / hp.frontend.sample_rate, limit_s, k_local_attention_context,
            k_local_attention_context);
    return *m.local_variant;
}

} // namespace

void dump_encoder_taps(const EncoderBuild &b, bool have_valid_len) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    static const char *const names[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                         "enc.block.0.out"};
    static const char *const stages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                          "encoder.block0.ff2", "encoder.block0.out"};
    for (int i = 0; i < 5; ++i)
        if (b.block0_taps[static_cast<size_t>(i)] != nullptr)
            debug::dump_tensor(names[i], b.block0_taps[static_cast<size_t>(i)], stages[i]);
    char name[64];
    if (b.mid_block_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_block_index);
        debug::dump_tensor(name, b.mid_block_out, "encoder.block.mid.out");
    }
    if (b.last_block_out != nullptr) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_block_index);
        debug::dump_tensor(name, b.last_block_out, "encoder.block.last.out");
    }
    if (debug::dump_all_blocks_requested())
        for (size_t i = 0; i < b.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, b.block_outs[i], "encoder.block.bisect");
        }
    for (const auto &tap : b.subblock_taps)
        debug::dump_tensor(tap.first.c_str(), tap.second, "encoder.block.subblock");
    // With a known valid length the caller writes this dump itself, cut to the valid frames, so
    // padding stays out of it.
    if (!have_valid_len && b.final_out != nullptr) debug::dump_tensor("enc.final", b.final_out, "encoder.final");
    if (b.prompted_out != nullptr) debug::dump_tensor("enc.prompted", b.prompted_out, "encoder.prompted");
}

// Expects enc as T consecutive rows of d floats. The head kind of the host weights selects the
// decoder, and each decoder fills the session's raw tokens, from which the result is then built.
velora_status decode_and_populate(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params,
                                  const float *enc, int T, int d, const char *dump_name, int64_t audio_ms) {
    if (debug::enabled()) {
        const bool named = dump_name != nullptr && dump_name[0] != '\0';
        const int64_t shape[2] = {T, d};
        debug::dump_host_f32(named ? dump_name : "dec.enc_out", enc, static_cast<int64_t>(T) * d, shape, 2,
                             named ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    // The result is built from this list, so tokens of an earlier decode must not remain in it.
    s.raw_tokens.clear();
    const int64_t t0 = now_us();
    velora_status st = VELORA_OK;
    const HostDecoderWeights &w = m.host;
    // Only the two transducer heads take the vocabulary automaton; the CTC decoder has no
    // parameter for it.
    if (w.head_kind == head_tdt)
        st = decode_tdt_greedy(w, enc, T, d, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
    else if (w.head_kind == head_rnnt)
        st = decode_rnnt_greedy(w, enc, T, d, s.n_threads, s.raw_tokens, vocabulary_boost(s, m, params));
    else if (w.head_kind == head_ctc)
        st = decode_ctc_greedy(w, enc, T, d, s.n_threads, s.raw_tokens);
    if (st != VELORA_OK) return st;
    s.decode_us = us_since(t0);
    build_result_from_raw_tokens(s, m, params, audio_ms);
    return VELORA_OK;
}

// The steps depend on each other: the mel frame count fixes the graph's shape, the scheduler must
// allocate the graph before any input can be written, and all inputs must be written before the
// compute. The output is then copied to host memory for the decoder.
velora_status run_one_shot_inner(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                                 const velora_run_params *params, const MultitalkerPass *pass) {
    // The same choice must serve the graph, the masks, the prompt and the positions below; mixing
    // it with m.hparams would disagree with the graph whenever the local variant was taken.
    const ParakeetHParams &hp = choose_hparams(m, n_samples);
    // This is the only abort check made directly in this function, ahead of the feature and
    // encoder work.
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    if (!m.mel.has_value()) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t_fe = now_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t mst = m.mel->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, 0, 0);
    if (mst != 0) {
        const velora_status st = m.mel->run_status(mst, static_cast<size_t>(n_samples));
        log_msg(VELORA_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", velora_status_string(st));
        return st;
    }
    s.frontend_us = us_since(t_fe);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "encoder.mel");
    }
    // Without length masking nothing would hide the padding frame from the encoder, so it is
    // removed here. This must precede the graph build, which is sized from n_frames; the dump
    // above still shows the frame.
    if (!hp.length_masking_enabled)
        n_frames = m.mel->drop_nemo_padding_frame(s.mel, n_frames, static_cast<size_t>(n_samples));
    // A pass steers the run in one of two ways: without inject the features are gated here and the
    // graph stays ordinary, with inject the features are left alone and speaker masks go into the
    // graph.
    if (pass != nullptr && !pass->inject) gate_mel(s.mel, n_mels, n_frames, hp.subsampling_factor, *pass);

    // The release hook runs before the free because enc_out points into this context; in the other
    // order the session would briefly hold a dangling pointer.
    if (s.graph_ctx != nullptr) {
        s.on_scratch_released();
        ggml_free(s.graph_ctx);
        s.graph_ctx = nullptr;
    }
    s.enc_out = nullptr;
    // The last field is no_alloc, so tensors created in this context have no data until the
    // scheduler allocates the graph.
    ggml_init_params ip = {k_compute_ctx_bytes, nullptr, true};
    s.graph_ctx = ggml_init(ip);
    if (s.graph_ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // A speaker-kernel pass decodes only the kept frames that lie inside the pre-encoder's output.
    const bool supervision = pass != nullptr && pass->inject;
    // Kept frames are counted after subsampling, not in mel frames. With pre_len 50, kept frames
    // 3, 49 and 50 reduce to 3 and 49, since an index of 50 would read past the pre-encoder's
    // output.
    const int pre_len = hp.subsampled_length(n_frames);
    std::vector<int32_t> kept;
    if (supervision)
        for (int32_t f : pass->kept_frames)
            if (f >= 0 && f < pre_len) kept.push_back(f);
    const int64_t t_enc = now_us();
    // The kept count is passed in as part of the graph's shape, so the index list uploaded to
    // keep_idx later must be this same filtered one.
    EncoderBuild b =
        build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, attention_type(s.kv_type), m.backend_name.c_str(), 1,
                            hp.length_masking_enabled, supervision, static_cast<int>(kept.size()));
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (supervision && b.spk_mask == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return VELORA_ERR_INVALID_ARGUMENT;
    }

    if (!ensure_session_sched(s, m)) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    // The scheduler still carries the previous graph's assignments; ggml requires a reset before
    // another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 1395, b.output->ne[1])) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }

    // The byte count comes from the tensor, not the vector, so s.mel must hold at least as many
    // floats as the graph was built for.
    ggml_backend_tensor_set(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
    if (b.spk_mask != nullptr) {
        // Both masks are made for the same pre_len and kept list as the graph; only the source
        // values and the default differ, 1 for the speaker and 0 for the background.
        const std::vector<float> spk = frame_mask(pass->speaker_probs, 1.0f, pre_len, kept);
        const std::vector<float> bg = frame_mask(pass->background, 0.0f, pre_len, kept);
        ggml_backend_tensor_set(b.spk_mask, spk.data(), 0, ggml_nbytes(b.spk_mask));
        // Without a background kernel the graph never reads its mask, which then has no buffer.
        if (b.bg_mask->buffer != nullptr) ggml_backend_tensor_set(b.bg_mask, bg.data(), 0, ggml_nbytes(b.bg_mask));
    }
    if (b.keep_idx != nullptr) ggml_backend_tensor_set(b.keep_idx, kept.data(), 0, ggml_nbytes(b.keep_idx));
    // Stays -1 when lengths are not masked, which later means that all output frames are decoded.
    int valid_len = -1;
    if (hp.length_masking_enabled) {
        std::vector<int32_t> valid;
        // The length lists have one element each because the graph is built for a batch of one.
        fill_length_masks(b, {pre_encode_stage_lengths(hp, n_samples, n_frames)}, {n_frames},
                          static_cast<int>(b.output->ne[1]), valid);
        valid_len = valid.empty() ? -1 : valid[0];
    }
    if (b.prompt_one_hot != nullptr) {
        const char *lang = params != nullptr ? params->language : nullptr;
        // A negative id means the language could not be resolved, which is reported as a caller
        // error. An id that resolves but lies outside the prompt count is reported as a load error
        // instead, since the id and the count both come from the model's parameters.
        const int32_t id = resolve_prompt_id(hp, lang);
        if (id < 0) {
            const bool given = lang != nullptr;
            log_msg(VELORA_LOG_ERROR, "parakeet run: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                    given ? lang : "<null>", given ? "\"" : "");
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> one_hot;
        // The row count is read from the graph's own tensor, so the buffer matches the encoder
        // frames being prompted.
        if (!fill_prompt_one_hot(one_hot, hp.prompt.num_prompts, static_cast<int>(b.prompt_one_hot->ne[1]), 1, {id})) {
            log_msg(VELORA_LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", id, hp.prompt.num_prompts);
            return VELORA_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(b.prompt_one_hot, one_hot.data(), 0, one_hot.size() * sizeof(float));
    }
    if (b.pos_emb != nullptr) {
        // The table is built in session vectors, which keep their storage from run to run.
        fill_pos_table(s.pos_table, s.inv_freq, hp.d_model, static_cast<int>(b.pos_emb->ne[1]), b.geometry.centre);
        ggml_backend_tensor_set(b.pos_emb, s.pos_table.data(), 0, ggml_nbytes(b.pos_emb));
        debug::dump_tensor("enc.pos_emb", b.pos_emb, "encoder.pos_emb");
    }
    if (b.attn_mask != nullptr) {
        const std::vector<float> mask = attention_mask_values(b, hp);
        ggml_backend_tensor_set(b.attn_mask, mask.data(), 0, ggml_nbytes(b.attn_mask));
        debug::dump_tensor("enc.attn.chunked_mask", b.attn_mask, "encoder.attn.chunked_mask");
    }
    const ggml_status cst = compute_sched_graph(s.sched, b.graph, s.n_threads);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
        return VELORA_ERR_BACKEND;
    }
    // The time covers building, allocating and filling the graph as well as computing it. Zeroing
    // decode_us keeps an earlier run's figure from showing if the decode fails.
    s.encode_us = us_since(t_enc);
    s.decode_us = 0;
    dump_encoder_taps(b, valid_len >= 0);

    s.enc_out = b.output;
    // In ggml ne[0] is the innermost dimension, so the copied buffer is L consecutive rows of d
    // floats, the layout the decoders take.
    const int d = static_cast<int>(b.output->ne[0]), L = static_cast<int>(b.output->ne[1]);
    if (d < 1 || L < 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", d, L);
        return VELORA_ERR_GGUF_LOAD;
    }
    s.enc_host.resize(static_cast<size_t>(d) * static_cast<size_t>(L));
    ggml_backend_tensor_get(b.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    const char *dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    // Valid frames come first in the buffer, so passing the shorter length is enough to leave
    // padding out. With L = 50, valid_len = 47 and d = 512, the decoder sees the first 24064
    // floats.
    if (valid_len >= 0) {
        if (b.final_out != nullptr && debug::enabled()) {
            const int64_t shape[2] = {valid_len, d};
            debug::dump_host_f32("enc.final", s.enc_host.data(), static_cast<int64_t>(valid_len) * d, shape, 2,
                                 "encoder.final");
        }
        return decode_and_populate(s, m, params, s.enc_host.data(), valid_len, d, dump_name, samples_to_ms(n_samples));
    }
    if (hp.has_prompt && b.final_out != nullptr && debug::enabled())
        debug::dump_tensor("dec.enc_out", b.final_out, "decoder.enc_out");
    // Without masking, all L frames are decoded.
    return decode_and_populate(s, m, params, s.enc_host.data(), L, d, dump_name, samples_to_ms(n_samples));
}

// Uses the model's own parameters, not the local variant, and does not compute segment limits for
// a model without a VAD head.
bool needs_longform(const ParakeetModel &m, int64_t n_samples) {
    return m.hparams.has_vad_head && !longform::fits_one_segment(n_samples, longform::longform_params(m.hparams));
}

velora_status parakeet_run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    // The arch comparison has to pass before the downcasts below, which are valid only for a
    // parakeet model and its session.
    if (base == nullptr || pcm == nullptr || n_samples < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*base);
    const auto &m = static_cast<const ParakeetModel &>(*base->model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    // Cleared only once the arguments are accepted, so a rejected call leaves the previous result
    // in place.
    s.clear_result();
    // Diarization is tested before length, so a long clip with it switched on goes to the
    // multitalker route, not to longform. If the model embeds no diarizer, the request has no
    // effect on the choice of route.
    if (params != nullptr && params->diarize == VELORA_CONTROL_ON && m.diarizer != nullptr)
        return run_multitalker(s, m, pcm, n_samples, params);
    // A model with a VAD head cuts clips longer than one segment at its pauses; every other clip is
    // encoded and decoded at once.
    if (needs_longform(m, n_samples)) return run_longform(s, m, pcm, n_samples, params);
    return run_one_shot_inner(s, m, pcm, n_samples, params, nullptr);
}

} // namespace parakeet
} // namespace velora
