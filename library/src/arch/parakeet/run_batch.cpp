// The parakeet batch hook: clips that fit the offline encoder are encoded as one zero-padded batch
// with length masks and decoded one by one; a batch with a clip that needs long-form cutting or the
// local-attention variant runs clip by clip.
#include <algorithm>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_batch.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/vad_graph.h"
#include "batch.h"
#include "debug_dump.h"
#include "log.h"
#include "result_builder.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace parakeet {
namespace {

// Chooses between two routes for a batch and carries out the shared one. After checking the
// arguments, parakeet_run_batch asks needs_serial; if no clip forces the clip-by-clip route, the
// mel matrices are computed in parallel and go to run_batch_encode, which builds one graph, fills
// its inputs, computes it and hands each clip's slice of the output to the decoder. A clip without
// usable audio or features also sends the batch to run_serial. Both routes work in the session's
// own scheduler, compute context and host buffers.
constexpr size_t k_compute_ctx_bytes = 4u << 20;
// A clip is absent when its pointer is null or its length is below 1; needs_serial passes over it,
// while the front-end pass turns the batch serial because of it.
bool present(const float *const *pcm, const int *n, int i) { return pcm[i] != nullptr && n[i] >= 1; }

// Whether some clip needs long-form cutting or is past the full-attention limit.
bool needs_serial(const ParakeetModel &m, const float *const *pcm, const int *n, int count) {
    const ParakeetHParams &hp = m.hparams;
    // Without a local variant the limit stays 0 and is not compared. With one it is the larger of
    // the full-attention limit in samples and 256 encoder frames: a factor of 8 and a hop of 160
    // give 8 * 160 * 256 = 327680 samples.
    double limit = 0.0;
    if (m.local_variant.has_value())
        limit = std::max(full_attention_limit_s() * hp.frontend.sample_rate,
                         static_cast<double>(hp.subsampling_factor) * hp.frontend.hop_length * 256.0);
    for (int i = 0; i < count; ++i) {
        if (!present(pcm, n, i)) continue;
        if (needs_longform(m, n[i])) return true;
        if (m.local_variant.has_value() && static_cast<double>(n[i]) > limit) return true;
    }
    return false;
}

// allow_longform is false after a failed front-end pass, where needs_serial has already found no
// present clip that needs cutting.
velora_status run_serial(ParakeetSession &s, const ParakeetModel &m, const float *const *pcm, const int *n, int count,
                         const velora_run_params *params, bool allow_longform) {
    return run_batch_serial(&s, pcm, n, count, [&](const float *clip, int samples) {
        if (allow_longform && needs_longform(m, samples)) return run_longform(s, m, clip, samples, params);
        return run_one_shot_inner(s, m, clip, samples, params, nullptr);
    });
}

} // namespace

// Expects mels, frames and samples of equal length, with at least one clip, and padded no smaller
// than the largest frame count. An encoder failure is returned for the whole batch, because the
// clips share one graph.
velora_status run_batch_encode(ParakeetSession &s, const ParakeetModel &m, const std::vector<std::vector<float>> &mels,
                               const std::vector<int32_t> &frames, const std::vector<int32_t> &samples, int32_t n_mels,
                               int32_t padded, int64_t frontend_us, const velora_run_params *params) {
    const ParakeetHParams &hp = m.hparams;
    const int count = static_cast<int>(mels.size());
    // Masks are needed as soon as one clip is shorter than the padded length, even if the model
    // does not ask for them: frames {300, 250} padded to 300 use them, {300, 300} only when length
    // masking is enabled.
    bool masks = hp.length_masking_enabled;
    for (int32_t f : frames)
        masks = masks || f != padded;
    std::vector<float> packed;
    pack_pad_channel_major(packed, mels, frames, n_mels, padded);

    if (!replace_compute_ctx(s, k_compute_ctx_bytes)) return VELORA_ERR_OUT_OF_MEMORY;
    const int64_t t_enc = now_us();
    EncoderBuild b = build_encoder_graph(s.graph_ctx, m.weights, hp, padded, attention_type(s.kv_type),
                                         m.backend_name.c_str(), count, masks, false, 0);
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!ensure_session_sched(s, m)) return VELORA_ERR_BACKEND;
    // Reset, allocate, then set the inputs: the context holds no tensor data, so the inputs have
    // no memory to write to before the scheduler has allocated this graph.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 4, b.output->ne[1])) return VELORA_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, packed.data(), 0, ggml_nbytes(b.mel_in));
    const int d = static_cast<int>(b.output->ne[0]), T = static_cast<int>(b.output->ne[1]);
    if (d < 1 || T < 1) return VELORA_ERR_GGUF_LOAD;

    // Without masks every clip fills all T output frames. With masks, the stage lengths worked out
    // from each clip's samples and frames go to fill_length_masks together with this vector, and
    // decoding reads its frame counts from it.
    std::vector<int32_t> lengths(static_cast<size_t>(count), T);
    if (masks) {
        std::vector<std::array<int32_t, 4>> stages;
        for (int i = 0; i < count; ++i)
            stages.push_back(
                pre_encode_stage_lengths(hp, samples[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]));
        fill_length_masks(b, stages, frames, T, lengths);
    }
    if (b.pos_emb != nullptr) {
        fill_pos_table(s.pos_table, s.inv_freq, hp.d_model, static_cast<int>(b.pos_emb->ne[1]), b.geometry.centre);
        ggml_backend_tensor_set(b.pos_emb, s.pos_table.data(), 0, ggml_nbytes(b.pos_emb));
    }
    if (b.attn_mask != nullptr) {
        const std::vector<float> mask = attention_mask_values(b, hp);
        ggml_backend_tensor_set(b.attn_mask, mask.data(), 0, ggml_nbytes(b.attn_mask));
    }
    if (b.prompt_one_hot != nullptr) {
        const char *lang = params != nullptr ? params->language : nullptr;
        // One params record serves the whole batch, so every clip gets the same prompt id, and an
        // unknown language ends the call before anything is computed.
        const int32_t id = resolve_prompt_id(hp, lang);
        if (id < 0) {
            const bool given = lang != nullptr;
            log_msg(VELORA_LOG_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                    given ? lang : "<null>", given ? "\"" : "");
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> one_hot;
        const std::vector<int32_t> ids(static_cast<size_t>(count), id);
        if (!fill_prompt_one_hot(one_hot, hp.prompt.num_prompts, static_cast<int>(b.prompt_one_hot->ne[1]), count,
                                 ids)) {
            log_msg(VELORA_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id,
                    hp.prompt.num_prompts);
            return VELORA_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(b.prompt_one_hot, one_hot.data(), 0, one_hot.size() * sizeof(float));
    }
    const ggml_status cst = compute_sched_graph(s.sched, b.graph, s.n_threads);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return VELORA_ERR_BACKEND;
    }
    // Counts building, allocating, filling and computing the graph; reading the output back comes
    // after it.
    const int64_t encode_us = us_since(t_enc);
    if (debug::enabled() && debug::dump_all_blocks_requested()) {
        debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
        char name[64];
        for (size_t i = 0; i < b.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, b.block_outs[i], "encoder.block.bisect");
        }
    }
    // The layout is clip, then frame, then d values: with T = 100 and d = 512, clip 2 starts at
    // float 2 * 100 * 512 = 102400.
    s.enc_host.resize(static_cast<size_t>(count) * static_cast<size_t>(T) * static_cast<size_t>(d));
    ggml_backend_tensor_get(b.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    const char *dump_name = nullptr;
    if (hp.has_prompt && debug::enabled()) {
        for (int i = 0; i < count; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
            const int64_t shape[2] = {lengths[static_cast<size_t>(i)], d};
            debug::dump_host_f32(name, s.enc_host.data() + static_cast<size_t>(i) * T * d,
                                 static_cast<int64_t>(lengths[static_cast<size_t>(i)]) * d, shape, 2,
                                 "decoder.enc_out");
        }
        dump_name = "dec.enc_out_prompted";
    }
    // The slices point into this copy, so they stay valid whatever decoding does to s.enc_host
    // through the session.
    const std::vector<float> enc = s.enc_host;
    return decode_batch_slices(
        &s, count, enc.data(), static_cast<int64_t>(T) * d, encode_us, frontend_us, [&](int32_t i, const float *slice) {
            return decode_and_populate(s, m, params, slice, lengths[static_cast<size_t>(i)], d, dump_name,
                                       samples_to_ms(samples[static_cast<size_t>(i)]));
        });
}

velora_status parakeet_run_batch(velora_session *base, const float *const *pcm, const int *n, int count,
                                 const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n == nullptr || count < 1) return VELORA_ERR_INVALID_ARGUMENT;
    // The architecture is compared before the static_casts below, which would accept a session of
    // another model without any check.
    if (base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*base);
    const auto &m = static_cast<const ParakeetModel &>(*base->model);
    if (m.plan.backends.empty() || !m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    if (params != nullptr && params->diarize == VELORA_CONTROL_ON && (m.features & VELORA_FEATURE_DIARIZATION) != 0)
        log_msg(VELORA_LOG_WARNING, "parakeet: diarize=ON is not yet supported in velora_run_batch; utterances are "
                                    "decoded single-speaker (use velora_run for multitalker)");
    if (needs_serial(m, pcm, n, count)) return run_serial(s, m, pcm, n, count, params, true);

    // One slot per clip, sized before the parallel pass: each worker writes only at its own index,
    // so no lock is needed.
    std::vector<std::vector<float>> mels(static_cast<size_t>(count));
    std::vector<int32_t> frames(static_cast<size_t>(count), 0), n_mels(static_cast<size_t>(count), 0);
    std::vector<int32_t> samples(n, n + count);
    const bool masking = m.hparams.length_masking_enabled;
    const int64_t t_fe = now_us();
    const bool all = parallel_for_all(count, s.n_threads, [&](int i) {
        if (!present(pcm, n, i)) return false;
        const size_t k = static_cast<size_t>(i);
        int32_t rows = 0, cols = 0;
        // One thread per clip here, since the pass already spreads the clips over the session's
        // threads.
        if (m.mel->compute(pcm[i], static_cast<size_t>(n[i]), mels[k], rows, cols, 1, 0) != 0 || cols < 1) return false;
        // Without length masking the frame count is the one drop_nemo_padding_frame returns, and
        // both the padded length and the mask decision in run_batch_encode rest on it.
        if (!masking) cols = m.mel->drop_nemo_padding_frame(mels[k], cols, static_cast<size_t>(n[i]));
        frames[k] = cols;
        n_mels[k] = rows;
        return true;
    });
    const int64_t frontend_us = us_since(t_fe);
    // One unusable clip drops the matrices computed so far and runs the batch serially, so that
    // the clip's failure becomes its own status and not the batch's.
    if (!all) return run_serial(s, m, pcm, n, count, params, false);
    // count is at least 1, so neither maximum reads an empty vector.
    const int32_t mel_rows = *std::max_element(n_mels.begin(), n_mels.end());
    const int32_t padded = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(s, m, mels, frames, samples, mel_rows, padded, frontend_us, params);
}

} // namespace parakeet
} // namespace velora
