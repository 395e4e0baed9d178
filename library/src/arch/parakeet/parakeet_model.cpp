/*
 * Loads a parakeet model in two phases and owns what the load allocates. The header phase reads
 * vocabulary and hyperparameters from the GGUF and settles capabilities and feature bits, without
 * tensor data. The weights phase takes that same model, binds and loads its tensors, sets up the
 * optional embedded diarizer, and then derives folded batch norms, F32 convolution weights and
 * host decoder weights from the loaded data. The derived tensors live in contexts and buffers of
 * their own, which the destructor frees. Prompt language lookup and its aliases are resolved here
 * as well.
 */
#include "arch/parakeet/parakeet_model.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>

#include "common/fastconformer/batch_norm_fold.h"
#include "common/load/model_header.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "teardown.h"

namespace velora {
namespace parakeet {
namespace {

constexpr const char *k_caller = "parakeet";
constexpr uint32_t k_family_feature = 8;
constexpr uint32_t k_vad_feature = 4;
constexpr const char *k_default_variant = "tdt-0.6b-v2";

// "stt.parakeet.diarizer.embedded": absent false; another type than bool refuses the file.
velora_status read_diarizer_embedded(const gguf_context *ctx, bool &embedded) {
    // Both load phases read the key through this helper, so the diarization feature announced from
    // the header and the diarizer built with the weights follow the same rule.
    return read_optional_bool_kv(ctx, "stt.parakeet.diarizer.embedded", k_caller, false, embedded);
}

void install_mel(ParakeetModel &m) {
    MelConfig cfg = mel_config(m.hparams.frontend);
    // Padding and window are forced here whatever the file's front-end settings gave. They must be
    // set before the front end is built from the config below.
    cfg.pad_mode = "constant";
    cfg.window = "hann_symmetric";
    // The dither of the checkpoint is a training-time setting; inference runs without it.
    m.mel.reset();
    m.mel.emplace(cfg);
}

} // namespace

// This pointer marks the model as parakeet's; parakeet_load_weights compares it before casting the
// base model down.
ParakeetModel::ParakeetModel() { this->arch = &velora::parakeet::arch; }

ParakeetModel::~ParakeetModel() {
    // The raw ggml contexts and buffers have no owner that frees them, so it is done by hand.
    // Buffers for the folded and promoted weights go before plan.release(), because they were
    // created for the plan's backends. Null pointers are normal here, since a load can stop before
    // a step ran.
    safe_buffer_free(bn_fold_buffer);
    bn_fold_buffer = nullptr;
    if (bn_fold_ctx != nullptr) ggml_free(bn_fold_ctx);
    bn_fold_ctx = nullptr;
    safe_buffer_free(pw_f32_buffer);
    pw_f32_buffer = nullptr;
    if (pw_f32_ctx != nullptr) ggml_free(pw_f32_ctx);
    pw_f32_ctx = nullptr;
    safe_buffer_free(diar_bn_buffer);
    diar_bn_buffer = nullptr;
    if (diar_bn_ctx != nullptr) ggml_free(diar_bn_ctx);
    diar_bn_ctx = nullptr;
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    host.predictor.release();
    host.joint.release();
    plan.release();
    primary_backend = nullptr;
    diar_mel.reset();
    diarizer.reset();
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_TOKEN, k_family_feature);
}

int32_t resolve_prompt_id(const ParakeetHParams &hp, const char *language) {
    if (!hp.has_prompt) return -1;
    const ParakeetPromptHParams &p = hp.prompt;
    if (language != nullptr && language[0] != '\0') {
        // A named language must match a locale exactly, and an unknown one gives -1 instead of
        // falling back to the automatic prompt. Stopping at the shorter list keeps a locale
        // without an index from reading past the end.
        for (size_t i = 0; i < p.locales.size() && i < p.indices.size(); ++i)
            if (p.locales[i] == language) return p.indices[i];
        return -1;
    }
    // Reached for a null or empty language: the automatic prompt if there is one, else the first
    // index, else -1.
    if (p.auto_id >= 0) return p.auto_id;
    return p.indices.empty() ? -1 : p.indices.front();
}

std::vector<std::string> prompt_language_aliases(const ParakeetHParams &hp, const velora_capabilities &caps) {
    std::vector<std::string> aliases;
    if (!hp.has_prompt) return aliases;
    // An alias is a locale that shares its prompt id with a published language or the automatic
    // prompt but is not published itself. If "en" is published with id 0, and the locales are en
    // (0), en-US (0) and de (3), only en-US becomes an alias.
    std::set<int32_t> ids;
    std::set<std::string> published;
    for (int32_t i = 0; caps.languages != nullptr && i < caps.n_languages; ++i) {
        if (caps.languages[i] == nullptr) continue;
        published.insert(caps.languages[i]);
        const int32_t id = resolve_prompt_id(hp, caps.languages[i]);
        if (id >= 0) ids.insert(id);
    }
    if (hp.prompt.auto_id >= 0) ids.insert(hp.prompt.auto_id);
    const auto &p = hp.prompt;
    for (size_t i = 0; i < p.locales.size() && i < p.indices.size(); ++i)
        if (ids.count(p.indices[i]) != 0 && published.count(p.locales[i]) == 0) aliases.push_back(p.locales[i]);
    return aliases;
}

velora_status fuse_batch_norm(ParakeetModel &m) {
    // The fold uses the last backend of the plan, or null when the plan is empty, so
    // init_model_backends has to run first.
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(m.weights.blocks, m.hparams.d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, m.bn_fold_ctx,
                                                 m.bn_fold_buffer);
}

velora_status promote_conv_pw_to_f32_on_cpu(ParakeetModel &m) {
    // Each slot pairs the address of the block's weight pointer with the tensor it holds now. The
    // pointer can thus be redirected to the F32 copy while the F16 source stays known for the page
    // release below. Absent weights and other types are left out.
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ParakeetBlock &b : m.weights.blocks) {
        if (b.pointwise1_w != nullptr && b.pointwise1_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise1_w, b.pointwise1_w});
        if (b.pointwise2_w != nullptr && b.pointwise2_w->type == GGML_TYPE_F16)
            slots.push_back({&b.pointwise2_w, b.pointwise2_w});
    }
    // The sources' pages are released only if the promotion succeeded and produced a buffer;
    // without a buffer the blocks still read the F16 tensors.
    const velora_status st =
        load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, k_caller, m.pw_f32_ctx, m.pw_f32_buffer);
    // The promoted weights' F16 originals are no longer read.
    if (st == VELORA_OK && m.pw_f32_buffer != nullptr)
        for (const load_common::ConvPwF32Slot &slot : slots)
            m.storage.release_resident_pages(slot.source);
    return st;
}

velora_status parakeet_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr frees the model on each early error return; `out` is written only once the
    // header has been accepted in full.
    auto model = std::make_unique<ParakeetModel>();
    velora_status st = read_model_header_keys(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_parakeet_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    const ParakeetHParams &hp = model->hparams;

    // Needs both the published languages from the header keys and the prompt table from the
    // hyperparameters, so it follows both reads.
    model->set_language_aliases(prompt_language_aliases(hp, model->caps));
    if (hp.has_vad_head) model->features |= k_vad_feature;

    // Streaming is offered only where a streaming path exists: the cache-aware and buffered paths
    // decode with the RNN-T head alone, so TDT and CTC checkpoints never advertise it, nor does any
    // checkpoint while the family has no stream hooks.
    const bool streaming_head = hp.head_kind == head_rnnt && arch.stream_begin != nullptr;
    // This style needs at least one choice for each of left, chunk and right before streaming is
    // offered. The plain chunked style below needs both contexts at 0 or more, so a right context
    // of 0 qualifies and -1 does not.
    if (hp.att_context_style == att_chunked_limited_with_rc) {
        if (streaming_head && !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
            !hp.att_chunk_right_choices.empty())
            model->caps.streaming = true;
        if (!hp.length_masking_enabled) model->local_variant = local_attention_variant(hp);
    } else if (hp.att_context_style == att_chunked_limited) {
        if (streaming_head && hp.att_context_left >= 0 && hp.att_context_right >= 0) model->caps.streaming = true;
    }
    // Clears the capability even if the header keys had set it, which the branches above do not
    // do.
    if (!streaming_head) model->caps.streaming = false;

    // Set and cleared explicitly, so the bit follows the head kind whatever the earlier header
    // steps left in it.
    if (hp.is_transducer())
        model->features |= VELORA_FEATURE_VOCABULARY;
    else
        model->features &= ~static_cast<uint32_t>(VELORA_FEATURE_VOCABULARY);

    bool embedded = false;
    if ((st = read_diarizer_embedded(loader.gguf, embedded)) != VELORA_OK) return st;
    if (embedded) model->features |= VELORA_FEATURE_DIARIZATION;
    *out = model.release();
    return VELORA_OK;
}

velora_status parakeet_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the cast below valid: the model must come from
    // parakeet_load_header.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    ParakeetModel &m = static_cast<ParakeetModel &>(*base);
    // From here to gguf_free, errors travel through `st` instead of returning, so that the
    // reopened GGUF is freed on each path.
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, k_caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Every tensor is checked before the front end derives its tables.
    velora_status st = build_parakeet_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) install_mel(m);
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, k_caller);
    if (st == VELORA_OK)
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, m.plan, params, k_caller, m.storage);
    bool embedded = false;
    if (st == VELORA_OK) st = read_diarizer_embedded(gguf, embedded);
    if (st == VELORA_OK && embedded) {
        std::string prefix;
        st = read_optional_string_kv(gguf, "stt.parakeet.diarizer.tensor_prefix", k_caller, "sortformer.", prefix);
        if (st == VELORA_OK) {
            // Stored in the model before it is initialised, so a failed initialisation still
            // leaves it to the model's destructor.
            m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
            st = sortformer::init_embedded_diarizer(gguf, m.weight_ctx, prefix.c_str(), *m.diarizer);
        }
    }
    gguf_free(gguf);
    if (st != VELORA_OK) return st;
    // Folding and promotion compute new tensors from weight values, so they can run only after
    // load_weights has filled them. What a failing step leaves behind stays in the model and is
    // freed with it.
    if (m.hparams.conv_norm_type == conv_norm_batch && (st = fuse_batch_norm(m)) != VELORA_OK) return st;
    if ((st = promote_conv_pw_to_f32_on_cpu(m)) != VELORA_OK) return st;
    if ((st = build_host_decoder_weights(m, m.host)) != VELORA_OK) return st;
    if (m.diarizer == nullptr) return VELORA_OK;
    ggml_backend_t last = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    if ((st = sortformer::fuse_embedded_diar_bn(*m.diarizer, last, &m.diar_bn_ctx, &m.diar_bn_buffer)) != VELORA_OK)
        return st;
    // The diarizer gets a front end of its own, built from its own hyperparameters, since its mel
    // settings need not match those of the recogniser.
    m.diar_mel.emplace(sortformer::diarizer_mel_config(m.diarizer->hparams));
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora
