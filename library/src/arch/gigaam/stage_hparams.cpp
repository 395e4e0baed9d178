// The zapformer stages and the language conditioning of the gigaam metadata.
#include "arch/gigaam/stage_hparams.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "gguf.h"
#include "metadata.h"

namespace velora {
namespace gigaam {
namespace {

constexpr const char *k_caller = "gigaam";

// A return of true promises at least one element, which lets callers take a minimum or index the
// array without testing for empty. A refusal is logged here, so callers just return the load
// error.
bool required_i32_array(const gguf_context *ctx, const char *key, std::vector<int> &out) {
    if (read_int32_array_kv(ctx, key, out) == 1 && !out.empty()) return true;
    refuse_load(k_caller, "required i32 array KV \"%s\" is missing, empty, or not an i32 array", key);
    return false;
}

bool required_f32_array(const gguf_context *ctx, const char *key, std::vector<float> &out) {
    if (read_float32_array_kv(ctx, key, out) == 1 && !out.empty()) return true;
    refuse_load(k_caller, "required f32 array KV \"%s\" is missing, empty, or not an f32 array", key);
    return false;
}

// Needs subsampling_factor, d_model and feat_in already read, because the last check tests them
// along with the channels.
velora_status read_activation_and_norm(const gguf_context *ctx, GigaamHParams &hp) {
    std::string act;
    velora_status st = read_optional_string_kv(ctx, "stt.gigaam.encoder.activation", k_caller, "silu", act);
    if (st != VELORA_OK) return st;
    if (act != "silu" && act != "swish")
        return refuse_load(k_caller, "unsupported Zapformer activation '%s'", act.c_str());
    // Both names are accepted, but only "swish" sets the flag; an absent key counts as "silu".
    hp.swish = act == "swish";
    if ((st = read_optional_bool_kv(ctx, "stt.gigaam.encoder.causal_frontend", k_caller, true, hp.causal_frontend)) !=
        VELORA_OK)
        return st;
    if (!hp.causal_frontend)
        return refuse_load(k_caller, "stt.gigaam.encoder.causal_frontend=false is not supported (only the causal "
                                     "frontend of GigaAM-v4 is validated)");
    const struct {
        const char *key;
        float *out;
    } reals[] = {{"stt.gigaam.encoder.out_norm.scale", &hp.out_norm_scale},
                 {"stt.gigaam.encoder.out_norm.eps", &hp.out_norm_eps},
                 {"stt.gigaam.encoder.rope_base", &hp.rope_base}};
    // These keys are required, so the defaults in GigaamHParams never stand in for a missing
    // value.
    for (const auto &k : reals)
        if ((st = read_required_f32_kv(ctx, k.key, k_caller, *k.out)) != VELORA_OK) return st;
    std::vector<int> channels;
    if (!required_i32_array(ctx, "stt.gigaam.encoder.frontend_channels", channels)) return VELORA_ERR_GGUF_LOAD;
    // The size is tested first, and the three values are then copied into a fixed array of three.
    const bool ok = channels.size() == 3 && *std::min_element(channels.begin(), channels.end()) >= 1 &&
                    hp.subsampling_factor == 4 && hp.d_model >= 1 && hp.feat_in >= 7;
    if (!ok) return refuse_load(k_caller, "invalid Zapformer frontend dimensions");
    for (size_t i = 0; i < 3; ++i)
        hp.frontend_channels[i] = channels[i];
    return VELORA_OK;
}

// qdim must be even because the rotation tables work on pairs of components; an odd one would
// leave the last component with a zero row. conv_kernel is 0 for no convolution module or else
// odd, so 31 passes and 30 is refused.
bool geometry_ok(const ZapformerStageHParams &s) {
    return s.layers >= 0 && s.dim >= 1 && s.heads >= 1 && s.vdim >= 1 && s.ff_mult >= 1 && s.downsampling >= 1 &&
           s.qdim >= 1 && s.qdim % 2 == 0 && (s.conv_kernel == 0 || (s.conv_kernel > 0 && s.conv_kernel % 2 == 1));
}

// The metadata stores stages as parallel arrays, where entry i of each describes stage i. The
// length of stage_layers sets the number of stages.
velora_status read_stage_arrays(const gguf_context *ctx, GigaamHParams &hp) {
    std::vector<int> layers;
    if (!required_i32_array(ctx, "stt.gigaam.encoder.stage_layers", layers)) return VELORA_ERR_GGUF_LOAD;
    const size_t n = layers.size();
    // The order here fixes the meaning of arrays[0] to arrays[6] in the loop that fills the
    // stages, so the two must change together.
    const char *names[] = {"stage_dims",    "stage_heads",       "stage_qdim",        "stage_vdim",
                           "stage_ff_mult", "stage_conv_kernel", "stage_downsampling"};
    std::vector<int> arrays[7];
    char key[96];
    for (size_t a = 0; a < 7; ++a) {
        std::snprintf(key, sizeof key, "stt.gigaam.encoder.%s", names[a]);
        if (!required_i32_array(ctx, key, arrays[a])) return VELORA_ERR_GGUF_LOAD;
        // Equal lengths are what make the [i] lookups below stay in bounds.
        if (arrays[a].size() != n)
            return refuse_load(k_caller,
                               "stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                               "stt.gigaam.encoder.stage_layers)",
                               names[a], arrays[a].size(), n);
    }
    std::vector<float> scales;
    if (!required_f32_array(ctx, "stt.gigaam.encoder.stage_input_scales", scales)) return VELORA_ERR_GGUF_LOAD;
    if (scales.size() != n)
        return refuse_load(k_caller,
                           "stt.gigaam.encoder.%s has %zu entries, expected %zu (the length of "
                           "stt.gigaam.encoder.stage_layers)",
                           "stage_input_scales", scales.size(), n);
    hp.stages.assign(n, ZapformerStageHParams{});
    for (size_t i = 0; i < n; ++i) {
        ZapformerStageHParams &s = hp.stages[i];
        s.layers = layers[i];
        s.dim = arrays[0][i];
        s.heads = arrays[1][i];
        s.qdim = arrays[2][i];
        s.vdim = arrays[3][i];
        s.ff_mult = arrays[4][i];
        s.conv_kernel = arrays[5][i];
        s.downsampling = arrays[6][i];
        s.input_scale = scales[i];
        // Residual scales differ in number from stage to stage, so each stage has a key of its
        // own, such as stage_0.residual_scales.
        std::snprintf(key, sizeof key, "stt.gigaam.encoder.stage_%zu.residual_scales", i);
        if (!required_f32_array(ctx, key, s.residual_scales)) return VELORA_ERR_GGUF_LOAD;
        // A stage of 2 layers needs 3 scales. The sign is tested first, so a negative count never
        // reaches the conversion to size_t.
        if (s.layers < 0 || s.residual_scales.size() != static_cast<size_t>(s.layers) + 1)
            return refuse_load(k_caller, "stage %zu residual scale count does not match layers", i);
        if (!geometry_ok(s))
            return refuse_load(k_caller,
                               "stage %zu has unsupported geometry (layers=%d dim=%d heads=%d qdim=%d vdim=%d "
                               "ff_mult=%d conv_kernel=%d downsampling=%d)",
                               i, s.layers, s.dim, s.heads, s.qdim, s.vdim, s.ff_mult, s.conv_kernel, s.downsampling);
    }
    return VELORA_OK;
}

// Checks the rules that span stages and sets max_downsampling, which window planning relies on.
velora_status check_stages(GigaamHParams &hp) {
    int32_t f = 1;
    for (const ZapformerStageHParams &s : hp.stages)
        f = std::max(f, s.downsampling);
    hp.max_downsampling = f;
    int64_t total = 0;
    for (size_t i = 0; i < hp.stages.size(); ++i) {
        const ZapformerStageHParams &s = hp.stages[i];
        // With a single factor besides 1, aligning a window to f aligns it for each stage. Factors
        // 1, 4, 4, 1 pass; 1, 2, 4, 1 fail at stage 1.
        if (s.downsampling != 1 && s.downsampling != f)
            return refuse_load(k_caller,
                               "stage %zu downsampling %d is not supported (each stage must use 1 or the largest "
                               "factor, %d)",
                               i, s.downsampling, f);
        // One set of rotation matrices, sized from stage 0, serves all stages.
        if (s.qdim != hp.stages[0].qdim)
            return refuse_load(k_caller, "stage %zu qdim %d differs from stage 0 qdim %d", i, s.qdim,
                               hp.stages[0].qdim);
        // Summed in 64 bits so that large layer counts from the metadata cannot overflow before
        // the comparison with n_layers.
        total += s.layers;
    }
    if (total != hp.n_layers) return refuse_load(k_caller, "Zapformer stage layer counts do not match n_layers");
    return VELORA_OK;
}

bool has_key(const gguf_context *ctx, const char *key) { return gguf_find_key(ctx, key) >= 0; }

velora_status invalid_conditioning() { return refuse_load(k_caller, "invalid language conditioning metadata"); }

} // namespace

// The order matters: check_stages reads the stages that read_stage_arrays fills. The first failure
// ends the sequence and its status is returned.
velora_status read_zapformer(const gguf_context *ctx, GigaamHParams &hp) {
    velora_status st = read_activation_and_norm(ctx, hp);
    if (st == VELORA_OK) st = read_stage_arrays(ctx, hp);
    if (st == VELORA_OK) st = check_stages(hp);
    return st;
}

// Writes to hp only after all checks have passed, so a refusal leaves it as it was.
velora_status read_language_conditioning(const gguf_context *ctx, GigaamHParams &hp) {
    const char *codes_key = "stt.gigaam.language.codes";
    const char *dim_key = "stt.gigaam.language.embedding_dim";
    const char *film_key = "stt.gigaam.language.film_layers";
    // Conditioning is optional as a whole: with no codes the other two keys must be absent too,
    // and language_codes stays empty, which makes language_slot answer 0.
    if (!has_key(ctx, codes_key)) {
        if (has_key(ctx, dim_key) || has_key(ctx, film_key)) return invalid_conditioning();
        return VELORA_OK;
    }
    std::vector<std::string> codes;
    if (read_string_array_kv(ctx, codes_key, codes) != 1 || codes.empty() || !hp.zapformer() || !hp.rnnt())
        return invalid_conditioning();
    uint32_t dim = 0;
    // The upper bound is there because the value is stored as int32_t below.
    if (read_uint32_kv(ctx, dim_key, dim) != 1 || dim < 1 || dim > INT32_MAX) return invalid_conditioning();
    std::vector<int> film;
    // Testing only the first and last entry is enough because the loop below demands strictly
    // ascending order. With 12 layers, {3, 20, 5} passes here but fails there, since 5 follows 20.
    if (read_int32_array_kv(ctx, film_key, film) != 1 || film.empty() || film.front() < 0 || film.back() >= hp.n_layers)
        return invalid_conditioning();
    for (size_t i = 1; i < film.size(); ++i)
        if (film[i] <= film[i - 1]) return invalid_conditioning();
    std::set<std::string> seen;
    // language_slot returns the first match, so a repeated code would leave its second slot
    // unreachable, and "auto" is taken there to mean slot 0.
    for (const std::string &c : codes)
        if (c.empty() || c == "auto" || !seen.insert(c).second)
            return refuse_load(k_caller, "invalid or duplicate language code '%s'", c.c_str());
    hp.language_codes = std::move(codes);
    hp.embedding_dim = static_cast<int32_t>(dim);
    hp.film_layers.assign(film.begin(), film.end());
    return VELORA_OK;
}

} // namespace gigaam
} // namespace velora
