/*
 * Loads the model's hyper-parameters and refuses files the graphs could not run. read_moss_hparams
 * reads key after key until one fails, settles the optional instruction, reads the front end's
 * keys and leaves the cross-checks to validate, which compares values from different sections and
 * so needs all of them. check_prompt_ids is a separate step for the ids that enter the prompt. A
 * status other than VELORA_OK can leave the record partly filled.
 */
#include "arch/moss/hparams.h"

#include <cmath>

#include "common/llm/decoder_keys.h"
#include "common/whisper_encoder/keys.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace moss {
namespace {

constexpr const char *k_caller = "moss";

// An optional i32 array: absent or of another type leaves `out` empty and gives false.
bool optional_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    out.clear();
    std::vector<int> v;
    if (read_int32_array_kv(ctx, key, v) != 1) return false;
    out.assign(v.begin(), v.end());
    return true;
}

velora_status validate(const MossHParams &hp) {
    const whisper_encoder::EncoderHParams &e = hp.enc;
    // Comes first because the next check takes a remainder by n_heads, which must not be zero.
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    if (e.d_model % e.n_heads != 0)
        return refuse_load(k_caller, "encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (e.activation != "gelu")
        return refuse_load(k_caller, "unsupported encoder activation \"%s\" (only gelu)", e.activation.c_str());
    // 64-bit products keep large sizes from wrapping. Together with the next check this forces
    // dec_hidden and d_model to be equal: with merge 4 and input_dim 4096, both must be 1024.
    if (hp.audio_merge_size < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.dec_hidden} * hp.audio_merge_size)
        return refuse_load(k_caller, "adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                           hp.dec_hidden, hp.audio_merge_size);
    // The adaptor's first product takes `merge` encoder frames at a time: its width must be that too.
    if (int64_t{hp.adaptor_input_dim} != int64_t{e.d_model} * hp.audio_merge_size)
        return refuse_load(k_caller, "adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)",
                           hp.adaptor_input_dim, e.d_model, hp.audio_merge_size);
    if (velora_status st = llm::check_decoder(k_caller, hp)) return st;
    if (hp.frontend.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    // The catalog binds no separate output head; decoder_view hands token_embd to the tied graph
    // instead.
    if (!hp.dec_tie_word_embeddings)
        return refuse_load(k_caller, "decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    // The mel rows feed a convolution built for num_mel_bins channels.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return refuse_load(k_caller, "stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                           e.num_mel_bins);
    // Also serves as the epsilon of the adaptor's output norm, where it keeps a constant vector
    // from dividing by zero.
    if (!(std::isfinite(hp.dec_rms_norm_eps) && hp.dec_rms_norm_eps > 0.0f))
        return refuse_load(k_caller, "decoder rms_norm_eps=%g must be finite and positive",
                           static_cast<double>(hp.dec_rms_norm_eps));
    // Zero is accepted and means no time markers: build_audio_span needs a positive rate to place
    // them.
    if (!std::isfinite(hp.audio_tokens_per_second) || hp.audio_tokens_per_second < 0.0f)
        return refuse_load(k_caller, "audio_tokens_per_second=%g must be finite and not negative",
                           static_cast<double>(hp.audio_tokens_per_second));
    return validate_frontend(hp.frontend, FrontendRules{}, k_caller);
}

// Pairs a key with the field it fills; the pointers aim into the caller's record and are used only
// during the call.
struct U32Key {
    const char *key;
    int32_t *field;
};

} // namespace

velora_status read_required_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    out.clear();
    std::vector<int> v;
    // The reader's result is three-way: 0 for an absent key, 1 for a match, anything else for a
    // wrong type. An empty array can still count as a match, hence the extra test.
    const int r = read_int32_array_kv(ctx, key, v);
    if (r == 0) return refuse_load(k_caller, "missing required KV %s", key);
    if (r != 1) return refuse_load(k_caller, "KV %s has wrong type (want i32 array)", key);
    if (v.empty()) return refuse_load(k_caller, "KV %s is an empty array", key);
    out.assign(v.begin(), v.end());
    return VELORA_OK;
}

velora_status read_moss_hparams(const gguf_context *ctx, MossHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Keys are read in list order and the first failure ends the list, leaving later fields at
    // their old values.
    auto u32s = [&](std::initializer_list<U32Key> keys) {
        for (const U32Key &k : keys)
            if (velora_status st = read_required_u32_kv(ctx, k.key, k_caller, *k.field)) return st;
        return VELORA_OK;
    };
    auto str = [&](const char *key, std::string &out) { return read_required_string_kv(ctx, key, k_caller, out); };
    auto f32 = [&](const char *key, float &out) { return read_required_f32_kv(ctx, key, k_caller, out); };
    // An absent key gives true, so a file without these keys has tied embeddings and time markers
    // on.
    auto opt_bool = [&](const char *key, bool &out) { return read_optional_bool_kv(ctx, key, k_caller, true, out); };
    whisper_encoder::EncoderHParams &e = hp.enc;
    // From here each step runs only while st is VELORA_OK, so the status returned is that of the
    // first key that fails, in this order.
    velora_status st = whisper_encoder::read_encoder_sizes(ctx, "stt.moss.encoder.", k_caller, e);
    if (st == VELORA_OK) st = str("stt.moss.encoder.activation", e.activation);
    if (st == VELORA_OK)
        st = u32s({{"stt.moss.adaptor.input_dim", &hp.adaptor_input_dim},
                   {"stt.moss.audio_merge_size", &hp.audio_merge_size}});
    if (st == VELORA_OK) st = llm::read_decoder_sizes(ctx, "stt.moss.decoder.", k_caller, llm::record_size_fields(hp));
    if (st == VELORA_OK) st = str("stt.moss.decoder.hidden_act", hp.dec_hidden_act);
    if (st == VELORA_OK) st = f32("stt.moss.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    if (st == VELORA_OK) st = f32("stt.moss.decoder.rope_theta", hp.dec_rope_theta);
    if (st == VELORA_OK) st = u32s({{"stt.moss.decoder.max_position_embeddings", &hp.dec_max_positions}});
    if (st == VELORA_OK) st = opt_bool("stt.moss.decoder.tie_word_embeddings", hp.dec_tie_word_embeddings);
    if (st == VELORA_OK)
        st = u32s(
            {{"stt.moss.decoder.vocab_size", &hp.dec_vocab_size}, {"stt.moss.audio_token_id", &hp.audio_token_id}});
    if (st == VELORA_OK) st = f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second);
    if (st == VELORA_OK) st = u32s({{"stt.moss.time_marker_every_seconds", &hp.time_marker_every_seconds}});
    if (st == VELORA_OK) st = opt_bool("stt.moss.enable_time_marker", hp.enable_time_marker);
    if (st == VELORA_OK) st = read_required_i32_array(ctx, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix);
    if (st == VELORA_OK) st = read_required_i32_array(ctx, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix);
    if (st == VELORA_OK) st = read_required_i32_array(ctx, "stt.moss.digit_tokens", hp.digit_tokens);
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.moss.prompt_instruction", k_caller, "", hp.prompt_instruction);
    if (st != VELORA_OK) return st;
    // The instruction is usable only with both of its token pieces.
    const bool head = optional_i32_array(ctx, "stt.moss.prompt_instruction_head_tokens", hp.instruction_head);
    const bool tail = optional_i32_array(ctx, "stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail);
    // Either list missing or of the wrong type clears all three, so an instruction text is never
    // kept with just one piece read.
    if (!head || !tail) {
        hp.prompt_instruction.clear();
        hp.instruction_head.clear();
        hp.instruction_tail.clear();
    }
    // build_audio_span indexes this list by decimal digit, 0 to 9, and places no markers at any
    // other size.
    if (hp.digit_tokens.size() != 10)
        return refuse_load(k_caller, "stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());

    FrontendKeyReaders readers = core_frontend_readers(ctx, k_caller);
    // Set before the read below, which goes through these readers; ctx is captured by value, being
    // only a pointer.
    readers.optional_count = [ctx](const char *key, int32_t &out) {
        return read_optional_count_kv(ctx, key, k_caller, out);
    };
    st = read_frontend_keys(readers, k_frontend_type | k_frontend_band | k_frontend_layout | k_frontend_window_sizes,
                            hp.frontend);
    if (st != VELORA_OK) return st;
    return validate(hp);
}

velora_status check_prompt_ids(const MossHParams &hp) {
    const int32_t V = hp.dec_vocab_size;
    if (velora_status st = check_token_id(k_caller, "stt.moss.audio_token_id", hp.audio_token_id, V)) return st;
    // Holds references, so no list is copied and hp has to outlive the table. The order decides
    // which key is named when several hold bad ids.
    const struct {
        const char *key;
        const std::vector<int32_t> &ids;
    } lists[] = {{"stt.moss.prompt_prefix_tokens", hp.prompt_prefix},
                 {"stt.moss.prompt_suffix_tokens", hp.prompt_suffix},
                 {"stt.moss.digit_tokens", hp.digit_tokens},
                 {"stt.moss.prompt_instruction_head_tokens", hp.instruction_head},
                 {"stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail}};
    // Empty lists pass, which is how a file without an instruction gets through.
    for (const auto &l : lists)
        for (int32_t id : l.ids)
            if (velora_status st = check_token_id(k_caller, l.key, id, V)) return st;
    return VELORA_OK;
}

} // namespace moss
} // namespace velora
