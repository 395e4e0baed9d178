/*
 * Reads a family's encoder hyper-parameters from GGUF keys and then judges them in separate
 * checks. read_encoder_hparams fills the struct through a small key helper that carries the
 * context, prefix and caller name, and stops at the first status that is not VELORA_OK, leaving
 * the fields read so far in place. Reading refuses wrong types, unknown names and menus that
 * contradict each other; ranges are left to check_encoder_sizes and check_encoder_geometry, which
 * change nothing. The length methods give the frame arithmetic that the weight shapes also depend
 * on.
 */
#include "common/fastconformer/hparams.h"

#include <string>

#include "metadata.h"

namespace velora {
namespace fastconformer {
namespace {

// The pre-encoder stem: three stride-2 stages.
constexpr int32_t k_stem_subsampling = 8;
// Largest attention context, in encoder frames (a little under 11 minutes at 80 ms): the streaming
// caches and the attention masks grow with it.
constexpr int32_t k_max_attention_context = 8192;
// Largest streaming constant, in mel frames.
constexpr int32_t k_max_streaming_frames = 4096;

// The keys of one family: "<prefix>encoder.*", refusals under the family's name.
struct Keys {
    const gguf_context *ctx;
    // An owned copy, while ctx and caller are borrowed and must outlive this object.
    std::string prefix;
    const char *caller;

    // Returns a temporary string; the readers below pass its c_str() straight into a call, where
    // it lives until that call returns.
    std::string key(const char *suffix) const { return prefix + suffix; }

    velora_status req_u32(const char *suffix, int32_t &out) const {
        return read_required_u32_kv(ctx, key(suffix).c_str(), caller, out);
    }
    velora_status opt_i32(const char *suffix, int32_t dflt, int32_t &out) const {
        return read_optional_int32_kv(ctx, key(suffix).c_str(), caller, dflt, out);
    }
    velora_status opt_bool(const char *suffix, bool &out) const {
        return read_optional_bool_kv(ctx, key(suffix).c_str(), caller, false, out);
    }
    velora_status opt_str(const char *suffix, const char *dflt, std::string &out) const {
        return read_optional_string_kv(ctx, key(suffix).c_str(), caller, dflt, out);
    }
    // Absent leaves `out`; another type is refused with "<key> has wrong type (expected int32 array)".
    velora_status opt_i32_array(const char *suffix, std::vector<int32_t> &out) const {
        const std::string k = key(suffix);
        // Read into a local first, so out is replaced only when values were really read, and a
        // refusal leaves it as it was.
        std::vector<int> v;
        const int r = read_int32_array_kv(ctx, k.c_str(), v);
        if (r == 2) return refuse_load(caller, "%s has wrong type (expected int32 array)", k.c_str());
        if (r == 1) out.assign(v.begin(), v.end());
        return VELORA_OK;
    }
};

velora_status read_size_choices(const Keys &k, EncoderHParams &hp) {
    // Seeds the menu with the single default pair, so a file without the key still has one choice.
    // att_context_left and att_context_right must therefore be read before this runs.
    hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}};
    const std::string name = k.key("encoder.att_context_size_choices");
    std::vector<int> flat;
    const int r = read_int32_array_kv(k.ctx, name.c_str(), flat);
    if (r == 2) return refuse_load(k.caller, "%s has wrong type (expected int32 array)", name.c_str());
    if (r != 1) return VELORA_OK;
    // Values are stored flat as left, right, left, right, so {70, 13, 70, 6} becomes (70, 13) and
    // (70, 6). An empty array is refused as well, which keeps front() below valid.
    if (flat.empty() || flat.size() % 2 != 0)
        return refuse_load(k.caller, "%s has odd length %zu (expected pairs)", name.c_str(), flat.size());
    hp.att_context_size_choices.clear();
    for (size_t i = 0; i < flat.size(); i += 2)
        hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
    // The first pair is the default and has to repeat att_context_left and att_context_right: with
    // {70, 13, 70, 6} those two must be 70 and 13.
    const auto &first = hp.att_context_size_choices.front();
    if (first.first != hp.att_context_left || first.second != hp.att_context_right)
        return refuse_load(k.caller,
                           "att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                           "inconsistent",
                           first.first, first.second, hp.att_context_left, hp.att_context_right);
    return VELORA_OK;
}

// Maps the style name to its enum value, with an absent key meaning regular. An unknown name is
// refused rather than replaced by the default, since the style also changes stage_length and with
// it the expected weight shapes.
velora_status read_context_style(const Keys &k, EncoderHParams &hp) {
    std::string style;
    velora_status st = k.opt_str("encoder.att_context_style", "regular", style);
    if (st != VELORA_OK) return st;
    if (style == "regular") {
        hp.att_context_style = att_regular;
    } else if (style == "chunked_limited") {
        hp.att_context_style = att_chunked_limited;
    } else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = att_chunked_limited_with_rc;
        // This style takes its left, chunk and right sizes from the three menus, so each needs at
        // least one entry. They must already be read when this test runs.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() ||
            hp.att_chunk_right_choices.empty())
            return refuse_load(k.caller,
                               "att_context_style=chunked_limited_with_rc requires non-empty "
                               "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                               hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                               hp.att_chunk_right_choices.size());
    } else {
        return refuse_load(k.caller,
                           "unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                           "chunked_limited_with_rc)",
                           style.c_str());
    }
    return VELORA_OK;
}

// The order matters: the size choices are compared with the left and right contexts, and the style
// tests the three chunk menus, so both come after the values they depend on.
velora_status read_context_menus(const Keys &k, EncoderHParams &hp) {
    velora_status st;
    if ((st = k.opt_i32("encoder.att_context_left", -1, hp.att_context_left)) != VELORA_OK) return st;
    if ((st = k.opt_i32("encoder.att_context_right", -1, hp.att_context_right)) != VELORA_OK) return st;
    if ((st = read_size_choices(k, hp)) != VELORA_OK) return st;
    if ((st = k.opt_i32_array("encoder.att_chunk_left_choices", hp.att_chunk_left_choices)) != VELORA_OK) return st;
    if ((st = k.opt_i32_array("encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices)) != VELORA_OK) return st;
    if ((st = k.opt_i32_array("encoder.att_chunk_right_choices", hp.att_chunk_right_choices)) != VELORA_OK) return st;
    return read_context_style(k, hp);
}

// Here -1 on both convolution sides means unset, which check_encoder_geometry later resolves to a
// symmetric context. The streaming constants default to 0, the lowest value that check accepts.
velora_status read_conv_and_streaming(const Keys &k, EncoderHParams &hp) {
    velora_status st;
    if ((st = k.opt_i32("encoder.conv_context_left", -1, hp.conv_context_left)) != VELORA_OK) return st;
    if ((st = k.opt_i32("encoder.conv_context_right", -1, hp.conv_context_right)) != VELORA_OK) return st;
    std::string norm;
    if ((st = k.opt_str("encoder.conv_norm_type", "batch_norm", norm)) != VELORA_OK) return st;
    if (norm == "batch_norm")
        hp.conv_norm_type = conv_norm_batch;
    else if (norm == "layer_norm")
        hp.conv_norm_type = conv_norm_layer;
    else
        return refuse_load(k.caller, "unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                           norm.c_str());
    if ((st = k.opt_i32("encoder.streaming.pre_encode_cache_size", 0, hp.pre_encode_cache_size)) != VELORA_OK)
        return st;
    if ((st = k.opt_i32("encoder.streaming.drop_extra_pre_encoded", 0, hp.drop_extra_pre_encoded)) != VELORA_OK)
        return st;
    return k.opt_i32("encoder.streaming.sampling_frames_first", 0, hp.sampling_frames_first);
}

} // namespace

double EncoderHParams::frame_ms() const {
    if (frontend.sample_rate <= 0) return 0.0;
    // The cast comes first so that the whole product is computed in double and cannot overflow an
    // integer. With a factor of 8, a hop of 160 and a rate of 16000 the result is 80 ms.
    return static_cast<double>(subsampling_factor) * 1000.0 * frontend.hop_length / frontend.sample_rate;
}

int32_t EncoderHParams::stage_length(int32_t n) const {
    // The two forms differ only for even n: 80 gives 41 in the chunked_limited style and 40
    // otherwise, while 81 gives 41 in both.
    return att_context_style == att_chunked_limited ? n / 2 + 1 : (n - 1) / 2 + 1;
}

// The stages are applied one by one because the rounding of each feeds the next: 80 goes 40, 20,
// 10, but 41, 21, 11 for chunked_limited. The style must be set before this is called.
int32_t EncoderHParams::subsampled_length(int32_t n) const { return stage_length(stage_length(stage_length(n))); }

// Fills only the fields that have an encoder key; the front end, prompt, speaker kernels and
// length-masking switches keep the values they had.
velora_status read_encoder_hparams(const gguf_context *ctx, const char *prefix, const char *caller,
                                   EncoderHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A null prefix becomes an empty one, because building a std::string from a null pointer is
    // undefined.
    const Keys k{ctx, prefix != nullptr ? prefix : "", caller};
    velora_status st;
    // Pairs each required key with its destination. All of them must be present, and the first one
    // that fails to read ends the load.
    const struct {
        const char *suffix;
        int32_t *out;
    } sizes[] = {{"encoder.n_layers", &hp.n_layers},
                 {"encoder.d_model", &hp.d_model},
                 {"encoder.n_heads", &hp.n_heads},
                 {"encoder.d_ff", &hp.d_ff},
                 {"encoder.conv_kernel", &hp.conv_kernel},
                 {"encoder.subsampling_factor", &hp.subsampling_factor},
                 {"encoder.subsampling_channels", &hp.subsampling_channels},
                 {"encoder.pos_emb_max_len", &hp.pos_emb_max_len}};
    for (const auto &s : sizes)
        if ((st = k.req_u32(s.suffix, *s.out)) != VELORA_OK) return st;
    if ((st = k.opt_bool("encoder.use_bias", hp.use_bias)) != VELORA_OK) return st;
    if ((st = k.opt_bool("encoder.xscaling", hp.xscaling)) != VELORA_OK) return st;
    if ((st = read_context_menus(k, hp)) != VELORA_OK) return st;
    return read_conv_and_streaming(k, hp);
}

velora_status check_encoder_sizes(const EncoderHParams &hp, const char *caller) {
    // pos_emb_max_len is left out on purpose of this test's range: encoder_too_long takes zero or
    // less as no limit.
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return refuse_load(caller, "encoder hparams must be positive");
    // The positive test above has ruled out n_heads = 0, so the remainder is defined. Each head
    // gets d_model / n_heads values, for example 1024 / 8 = 128, and the position biases are bound
    // with that width.
    if (hp.d_model % hp.n_heads != 0)
        return refuse_load(caller, "encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    return VELORA_OK;
}

velora_status check_encoder_geometry(const EncoderHParams &hp, const char *caller) {
    if (hp.subsampling_factor != k_stem_subsampling)
        return refuse_load(caller, "unsupported subsampling_factor=%d (only %d implemented)", hp.subsampling_factor,
                           k_stem_subsampling);
    // Unset (both negative) is the symmetric context (conv_kernel - 1) / 2 on each side.
    const bool unset = hp.conv_context_left < 0 && hp.conv_context_right < 0;
    // Widened to 64 bits so that the sum below cannot overflow on extreme file values. An unset
    // context fits only an odd kernel: 9 gives 4 + 4 + 1 = 9, but 8 gives 3 + 3 + 1 = 7 and is
    // refused. If just one side is negative the context counts as set, and the negative side is
    // refused.
    const int64_t left = unset ? (hp.conv_kernel - 1) / 2 : hp.conv_context_left;
    const int64_t right = unset ? (hp.conv_kernel - 1) / 2 : hp.conv_context_right;
    if (left < 0 || right < 0 || left + right + 1 != hp.conv_kernel)
        return refuse_load(caller, "conv_context_left (%lld) + conv_context_right (%lld) + 1 != conv_kernel (%d)",
                           static_cast<long long>(left), static_cast<long long>(right), hp.conv_kernel);
    // Gathers every context value with the key it came from, so that one loop applies the limit
    // and the message can still name the offending key.
    std::vector<std::pair<const char *, int32_t>> contexts = {{"att_context_left", hp.att_context_left},
                                                              {"att_context_right", hp.att_context_right}};
    for (const auto &choice : hp.att_context_size_choices) {
        contexts.emplace_back("att_context_size_choices", choice.first);
        contexts.emplace_back("att_context_size_choices", choice.second);
    }
    for (int32_t v : hp.att_chunk_left_choices)
        contexts.emplace_back("att_chunk_left_choices", v);
    for (int32_t v : hp.att_chunk_chunk_choices)
        contexts.emplace_back("att_chunk_chunk_choices", v);
    for (int32_t v : hp.att_chunk_right_choices)
        contexts.emplace_back("att_chunk_right_choices", v);
    // Only the upper bound is tested, which lets the -1 defaults through. The limit itself, 8192,
    // is allowed.
    for (const auto &c : contexts)
        if (c.second > k_max_attention_context)
            return refuse_load(caller, "encoder.%s=%d is too large (at most %d frames)", c.first, c.second,
                               k_max_attention_context);
    const std::pair<const char *, int32_t> streaming[] = {{"pre_encode_cache_size", hp.pre_encode_cache_size},
                                                          {"drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
                                                          {"sampling_frames_first", hp.sampling_frames_first}};
    // Unlike the contexts, these have no negative unset value, so both ends are tested; 0 and 4096
    // are both accepted.
    for (const auto &c : streaming)
        if (c.second < 0 || c.second > k_max_streaming_frames)
            return refuse_load(caller, "encoder.streaming.%s=%d is out of range (0 to %d)", c.first, c.second,
                               k_max_streaming_frames);
    return VELORA_OK;
}

} // namespace fastconformer
} // namespace velora
