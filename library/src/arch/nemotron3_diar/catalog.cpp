// The tensor catalogue of a nemotron3 diarizer file.
#include <cstdio>
#include <initializer_list>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "catalog_binder.h"
#include "log.h"

namespace velora {
namespace nemotron3_diar {
namespace {

enum class Kind { vector, matrix };

bool type_allowed(ggml_type t, Kind kind) {
    if (kind == Kind::vector) return t == GGML_TYPE_F32;
    for (ggml_type m : catalog::k_matrix)
        if (m == t) return true;
    return false;
}

// The named tensor with the listed extents (ne[0] first, a negative one unchecked), every further
// extent 1 and a type of its kind; NULL after one error line.
ggml_tensor *get_checked(ggml_context *ctx, const char *name, std::initializer_list<int64_t> listed, Kind kind) {
    ggml_tensor *t = ggml_get_tensor(ctx, name);
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: missing tensor %s", name);
        return nullptr;
    }
    int64_t want[3] = {-1, -1, -1};
    int d = 0;
    for (int64_t v : listed)
        want[d++] = v;
    bool same = true;
    for (int i = 0; i < 3; ++i)
        same = same && (want[i] < 0 || t->ne[i] == want[i]);
    if (!same) {
        log_msg(VELORA_LOG_ERROR,
                "nemotron3_diar: tensor %s shape mismatch: have [%lld,%lld,%lld] want [%lld,%lld,%lld]", name,
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                static_cast<long long>(want[0]), static_cast<long long>(want[1]), static_cast<long long>(want[2]));
        return nullptr;
    }
    for (int i = d; i < GGML_MAX_DIMS; ++i)
        if (t->ne[i] != 1) {
            log_msg(VELORA_LOG_ERROR, "nemotron3_diar: tensor %s has unexpected extent ne[%d]=%lld", name, i,
                    static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    if (!type_allowed(t->type, kind)) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: tensor %s has type %s, which this model cannot use here", name,
                ggml_type_name(t->type));
        return nullptr;
    }
    return t;
}

} // namespace

velora_status build_weights(ggml_context *ctx, const Nemotron3DiarHParams &hp, Nemotron3DiarWeights &w) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t D = hp.d_model, F = hp.d_ff, H = hp.head_d_model, S = hp.max_speakers;
    const int64_t X = hp.subsampling_factor, U = hp.upsample_factor;
    bool ok = true;
    const auto bind = [&](ggml_tensor *&slot, const char *name, std::initializer_list<int64_t> ne, Kind kind) {
        if (!ok) return;
        slot = get_checked(ctx, name, ne, kind);
        ok = slot != nullptr;
    };
    const Kind vec = Kind::vector, mat = Kind::matrix;
    bind(w.window, "frontend.window", {hp.win_length}, vec);
    bind(w.mel_filterbank, "frontend.mel_filterbank", {hp.n_fft / 2 + 1, hp.num_mels}, vec);
    bind(w.pre_encode_w, "enc.pre_encode.proj.weight", {hp.feat_in * X, D}, mat);
    bind(w.embed_norm_w, "enc.embed.norm.weight", {D}, vec);
    bind(w.embed_norm_b, "enc.embed.norm.bias", {D}, vec);
    if (!ok) return VELORA_ERR_GGUF_LOAD;
    if (!catalog::layers_fit(ctx, "nemotron3_diar", "encoder.n_layers", hp.n_layers, 11)) return VELORA_ERR_GGUF_LOAD;
    w.blocks.assign(static_cast<size_t>(hp.n_layers), Nemotron3DiarBlock{});
    for (int i = 0; i < hp.n_layers && ok; ++i) {
        Nemotron3DiarBlock &b = w.blocks[static_cast<size_t>(i)];
        char name[96];
        const auto at = [&](const char *suffix) {
            std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
            return name;
        };
        bind(b.norm_1_w, at("norm_1.weight"), {D}, vec);
        bind(b.norm_1_b, at("norm_1.bias"), {D}, vec);
        bind(b.qkv_w, at("attn.qkv.weight"), {D, 3 * D}, mat);
        bind(b.out_w, at("attn.out.weight"), {D, D}, mat);
        bind(b.out_b, at("attn.out.bias"), {D}, vec);
        bind(b.norm_2_w, at("norm_2.weight"), {D}, vec);
        bind(b.norm_2_b, at("norm_2.bias"), {D}, vec);
        bind(b.ff_in_w, at("ff.in.weight"), {D, F}, mat);
        bind(b.ff_in_b, at("ff.in.bias"), {F}, vec);
        bind(b.ff_out_w, at("ff.out.weight"), {F, D}, mat);
        bind(b.ff_out_b, at("ff.out.bias"), {D}, vec);
    }
    bind(w.final_norm_w, "enc.final_norm.weight", {D}, vec);
    bind(w.final_norm_b, "enc.final_norm.bias", {D}, vec);
    bind(w.encoder_proj_w, "diar.encoder_proj.weight", {D, H}, mat);
    bind(w.encoder_proj_b, "diar.encoder_proj.bias", {H}, vec);
    bind(w.upsample_conv_w, "diar.upsample.conv.weight", {3, H, U * H}, mat);
    bind(w.upsample_conv_b, "diar.upsample.conv.bias", {U * H}, vec);
    bind(w.fc1_w, "diar.fc1.weight", {H, H}, mat);
    bind(w.fc1_b, "diar.fc1.bias", {H}, vec);
    bind(w.head_w, "diar.single_spk_head.weight", {H, S}, mat);
    bind(w.head_b, "diar.single_spk_head.bias", {S}, vec);
    bind(w.sil_emb, "diar.sil_emb", {D}, vec);
    return ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace nemotron3_diar
} // namespace velora
