/*
 * Fills a WhisperHParams from GGUF metadata and refuses the load when the values do not fit
 * together. read_whisper_hparams reads the encoder, decoder, token, front-end and capability keys
 * in turn and leaves at the first status other than VELORA_OK. validate runs after the last read
 * because it compares the groups with one another. A failed call can therefore leave the record
 * partly or wholly filled, and the caller has to go by the status.
 */
#include "arch/whisper/hparams.h"

#include <string>

#include "common/audio/frontend_keys.h"
#include "common/load/plain_kv.h"
#include "common/whisper_encoder/frontend.h"
#include "common/whisper_encoder/keys.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace whisper {
namespace {

// Passed to the shared readers and refusals as the name of the calling loader.
constexpr const char *k_caller = "whisper";

// Absent leaves `out` as it is.
velora_status optional_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    return load_common::read_plain_optional_count(ctx, key, k_caller, out);
}

// Result 2 of the array reader is a wrong type and fails the load, 1 means that values were read;
// with any other result `out` stays untouched and the call still succeeds. Reading into a
// temporary keeps a failed read from disturbing `out`.
velora_status optional_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    std::vector<int> v;
    const int r = read_int32_array_kv(ctx, key, v);
    if (r == 2) {
        log_msg(VELORA_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (r == 1) out.assign(v.begin(), v.end());
    return VELORA_OK;
}

// Checks run from single values to relations between them, and the first failure ends the load
// with its own message. The positivity tests must stay ahead of the divisibility tests, since a
// head count of 0 would make the % operations divide by zero.
velora_status validate(const WhisperHParams &hp) {
    const WhisperEncoderHParams &e = hp.encoder;
    const WhisperDecoderHParams &d = hp.decoder;
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
        e.max_source_positions < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // Each head gets d_model / n_heads elements: 384 with 6 heads gives 64, while 384 with 7 would
    // leave a remainder and is refused.
    if (e.d_model % e.n_heads != 0)
        return refuse_load(k_caller, "encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (d.n_layers < 1 || d.d_model < 1 || d.n_heads < 1 || d.ffn_dim < 1 || d.max_target_positions < 1 ||
        d.vocab_size < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    if (d.d_model % d.n_heads != 0)
        return refuse_load(k_caller, "decoder d_model (%d) not divisible by n_heads (%d)", d.d_model, d.n_heads);
    if (e.d_model != d.d_model)
        return refuse_load(k_caller, "encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                           e.d_model, d.d_model);
    if (e.activation != "gelu" || d.activation != "gelu")
        return refuse_load(k_caller, "only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                           e.activation.c_str(), d.activation.c_str());
    if (!d.tie_word_embeddings)
        return refuse_load(k_caller,
                           "stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                           "tensor in the catalog)");
    if (d.scale_embedding)
        return refuse_load(k_caller,
                           "stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                           "apply the sqrt(d_model) embed scale)");
    // These two have required keys, but a value that ends up negative in the signed field would
    // look like the -1 that marks an absent token.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return refuse_load(k_caller, "decoder_start_token_id / no_timestamps_token_id must be set");
    // The front end's mel rows are the encoder's input channels, so the two counts, read from
    // different keys, must agree.
    if (hp.frontend.num_mels != e.num_mel_bins)
        return refuse_load(k_caller, "frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                           e.num_mel_bins);
    const struct {
        const char *what;
        int32_t id;
    } tokens[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id},
        {"no_timestamps_token_id", hp.no_timestamps_token_id},
        {"sot_token_id", hp.sot_token_id},
        {"transcribe_token_id", hp.transcribe_token_id},
        {"translate_token_id", hp.translate_token_id},
        {"prev_sot_token_id", hp.prev_sot_token_id},
    };
    // Ids are held against the decoder's vocabulary size, which the checks above have already
    // found to be positive.
    for (const auto &t : tokens) {
        const velora_status st = check_optional_token_id(k_caller, t.what, t.id, d.vocab_size);
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

// Returns from the enclosing function, so it fits only functions that return velora_status. The
// do/while wrapper makes it a single statement, and `expr` is evaluated once.
#define WHISPER_TRY(expr)                                                                                              \
    do {                                                                                                               \
        const velora_status st_ = (expr);                                                                              \
        if (st_ != VELORA_OK) return st_;                                                                              \
    } while (0)

} // namespace

velora_status read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    return whisper_encoder::read_frontend(ctx, k_caller, hp.frontend);
}

velora_status read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperEncoderHParams &e = hp.encoder;
    WhisperDecoderHParams &d = hp.decoder;
    WHISPER_TRY(whisper_encoder::read_encoder_sizes(ctx, "stt.whisper.encoder.", k_caller, e));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.whisper.encoder.activation", k_caller, e.activation));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_layers", k_caller, d.n_layers));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.d_model", k_caller, d.d_model));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_heads", k_caller, d.n_heads));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.ffn_dim", k_caller, d.ffn_dim));
    WHISPER_TRY(
        read_required_u32_kv(ctx, "stt.whisper.decoder.max_target_positions", k_caller, d.max_target_positions));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.vocab_size", k_caller, d.vocab_size));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.whisper.decoder.activation", k_caller, d.activation));
    // The defaults here and for scale_embedding are the values that validate accepts, so a file
    // without either key loads.
    WHISPER_TRY(
        read_optional_bool_kv(ctx, "stt.whisper.decoder.tie_word_embeddings", k_caller, true, d.tie_word_embeddings));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.scale_embedding", k_caller, false, d.scale_embedding));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder_start_token_id", k_caller, hp.decoder_start_token_id));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.no_timestamps_token_id", k_caller, hp.no_timestamps_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    // Must follow both reads: a model without its own sot key uses the decoder start token, so an
    // absent key with a start token of 50258 gives sot_token_id = 50258.
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    WHISPER_TRY(optional_i32_array(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    WHISPER_TRY(optional_i32_array(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    // Has to come before validate, which compares frontend.num_mels with the encoder's
    // num_mel_bins.
    WHISPER_TRY(read_whisper_frontend_hparams(ctx, hp));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", k_caller, false, hp.lang_detect));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", k_caller, false, hp.translate));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", k_caller, false, hp.timestamps));
    return validate(hp);
}

} // namespace whisper
} // namespace velora
