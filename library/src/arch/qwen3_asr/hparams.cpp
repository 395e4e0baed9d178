/*
 * Reads the model's settings from GGUF keys into one record and refuses values the graphs cannot
 * work with. Tables pair a key with the field it fills, and the reader walks them group by group,
 * stopping at the first failure. The cross-field checks start once every read has succeeded, since
 * they compare values from different groups. The token id check is a separate call, because the
 * end token comes from the tokenizer and is still -1 when the keys have been read.
 */
#include "arch/qwen3_asr/hparams.h"

#include <cmath>

#include "common/audio/frontend_keys.h"
#include "common/llm/decoder_keys.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr const char *k_caller = "qwen3_asr";
// Largest encoder half-chunk in mel frames (the checkpoints use 50): a chunk of 2 x n_window frames
// is packed and convolved for every stretch of audio.
constexpr int32_t k_max_n_window = 4096;

// Checks in the order of the family's rules, then the values the graphs and the front end size
// themselves by.
velora_status validate(const QwenAsrHParams &hp) {
    // The positive checks come first because the next test takes a remainder by enc_n_heads, which
    // must not be zero.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // Attention splits d_model evenly over the heads: 896 over 14 heads gives 64 each, while 900
    // would leave a remainder.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse_load(k_caller, "encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    // A nonzero status converts to true here, so the decoder's own refusal is passed on unchanged.
    if (velora_status st = llm::check_decoder(k_caller, hp)) return st;
    if (hp.enc_activation != "gelu")
        return refuse_load(k_caller, "unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    if (hp.frontend.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    if (!hp.dec_tie_word_embeddings)
        return refuse_load(k_caller, "decoder.tie_word_embeddings=false is not supported in this port (graph "
                                     "assumes tied lm_head)");
    // The sum is made in 64 bits, so three large values from a damaged file cannot overflow and
    // match by accident.
    const int64_t sections = int64_t{hp.dec_mrope_section_t} + hp.dec_mrope_section_h + hp.dec_mrope_section_w;
    // Rotary embedding turns pairs of values, so a head of 128 has 64 frequencies to share out,
    // for example as 24 + 20 + 20.
    if (sections != hp.dec_head_dim / 2)
        return refuse_load(k_caller,
                           "mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer "
                           "valid",
                           static_cast<long long>(sections), hp.dec_head_dim / 2);
    if (!hp.dec_mrope_interleaved)
        return refuse_load(k_caller, "dec_rope_mrope_interleaved=false is not supported; the decoder graph "
                                     "assumes the interleaved MRoPE layout");
    // The encoder's rows take the place of token embeddings in the prompt, so both must have the
    // same width.
    if (hp.enc_output_dim != hp.dec_hidden)
        return refuse_load(k_caller, "enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           hp.enc_output_dim, hp.dec_hidden);
    // The front end's mel rows feed a subsampler built for num_mel_bins rows: unequal counts would read
    // past the packed chunks.
    if (hp.frontend.num_mels != hp.enc_num_mel_bins)
        return refuse_load(k_caller, "stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                           hp.enc_num_mel_bins);
    // Every decoder RMS norm divides by sqrt(mean + eps).
    if (!(std::isfinite(hp.dec_rms_norm_eps) && hp.dec_rms_norm_eps > 0.0f))
        return refuse_load(k_caller, "decoder rms_norm_eps=%g must be finite and positive",
                           static_cast<double>(hp.dec_rms_norm_eps));
    // The upper bound also keeps the doubling in compute_encoder_timing small: 4096 gives chunks
    // of 8192 frames at most.
    if (hp.enc_n_window < 1 || hp.enc_n_window > k_max_n_window)
        return refuse_load(k_caller, "encoder n_window=%d is out of range (1 to %d)", hp.enc_n_window, k_max_n_window);
    return validate_frontend(hp.frontend, FrontendRules{}, k_caller);
}

// A pointer to member lets one loop fill different fields of the record. The field must be an
// int32_t that belongs to QwenAsrHParams itself or to its base.
struct U32Key {
    const char *key;
    int32_t QwenAsrHParams::*field;
};

} // namespace

// Halves three times, rounding up, as aftercnn_len does for frames: 128 rows become 64, 32 and 16,
// and 80 become 10. The two must follow the same convolutions, one along frequency and one along
// time.
int32_t subsampled_mel_rows(int32_t n) {
    for (int i = 0; i < 3; ++i)
        n = (n + 1) / 2;
    return n;
}

// Call this after eos_token_id has been taken from the tokenizer. The record starts with -1 there,
// which is no index into a vocabulary.
velora_status check_token_ids(const QwenAsrHParams &hp) {
    const struct {
        const char *key;
        int32_t id;
    } ids[] = {{"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
               {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
               {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id},
               {"tokenizer.ggml.eos_token_id", hp.eos_token_id}};
    // The rows are tried in table order, so a file with several bad ids is reported by the first
    // one alone.
    for (const auto &t : ids)
        if (velora_status st = check_token_id(k_caller, t.key, t.id, hp.dec_vocab_size)) return st;
    return VELORA_OK;
}

// The fields are written as they are read, so after a failure hp holds a mix of file values and
// defaults and must not be used. The order of the reads decides which key a broken file is
// reported for.
velora_status read_qwen3_asr_hparams(const gguf_context *ctx, QwenAsrHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    using H = QwenAsrHParams;
    // All of these keys are required. A new integer setting needs a row here and a field in the
    // record, and a check in validate if a graph is sized by it.
    const U32Key enc[] = {
        {"stt.qwen3_asr.encoder.n_layers", &H::enc_n_layers},
        {"stt.qwen3_asr.encoder.d_model", &H::enc_d_model},
        {"stt.qwen3_asr.encoder.n_heads", &H::enc_n_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &H::enc_ffn_dim},
        {"stt.qwen3_asr.encoder.num_mel_bins", &H::enc_num_mel_bins},
        {"stt.qwen3_asr.encoder.downsample_hidden", &H::enc_downsample_hidden},
        {"stt.qwen3_asr.encoder.output_dim", &H::enc_output_dim},
        {"stt.qwen3_asr.encoder.max_source_positions", &H::enc_max_source_positions},
        {"stt.qwen3_asr.encoder.n_window", &H::enc_n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", &H::enc_n_window_infer},
        {"stt.qwen3_asr.encoder.conv_chunksize", &H::enc_conv_chunksize},
    };
    const U32Key rope[] = {
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", &H::dec_mrope_section_t},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", &H::dec_mrope_section_h},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", &H::dec_mrope_section_w},
    };
    const U32Key tail[] = {
        {"stt.qwen3_asr.decoder.max_position_embeddings", &H::dec_max_positions},
    };
    // The vocabulary size is read together with the ids that check_token_ids later holds against
    // it.
    const U32Key ids[] = {
        {"stt.qwen3_asr.decoder.vocab_size", &H::dec_vocab_size},
        {"stt.qwen3_asr.audio_token_id", &H::audio_token_id},
        {"stt.qwen3_asr.audio_start_token_id", &H::audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", &H::audio_end_token_id},
    };
    // Stops at the first key that cannot be read, so the keys after it keep their defaults.
    auto u32s = [&](const U32Key *keys, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (velora_status st = read_required_u32_kv(ctx, keys[i].key, k_caller, hp.*(keys[i].field))) return st;
        return VELORA_OK;
    };
    auto str = [&](const char *key, std::string &out) { return read_required_string_kv(ctx, key, k_caller, out); };
    auto f32 = [&](const char *key, float &out) { return read_required_f32_kv(ctx, key, k_caller, out); };
    velora_status st = u32s(enc, sizeof enc / sizeof enc[0]);
    if (st == VELORA_OK) st = str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
    // The sizes shared with other decoders are read by common code under this family's key prefix
    // and land in the DecoderRecord part of hp.
    if (st == VELORA_OK)
        st = llm::read_decoder_sizes(ctx, "stt.qwen3_asr.decoder.", k_caller, llm::record_size_fields(hp));
    if (st == VELORA_OK) st = str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act);
    if (st == VELORA_OK) st = f32("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    if (st == VELORA_OK) st = f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta);
    if (st == VELORA_OK) st = u32s(rope, sizeof rope / sizeof rope[0]);
    // The default is true, so a file that lacks the key passes the interleaving check in validate,
    // and only an explicit false is refused.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.qwen3_asr.decoder.rope_mrope_interleaved", k_caller, true,
                                   hp.dec_mrope_interleaved);
    if (st == VELORA_OK) st = u32s(tail, 1);
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.qwen3_asr.decoder.tie_word_embeddings", k_caller, true,
                                   hp.dec_tie_word_embeddings);
    if (st == VELORA_OK) st = u32s(ids, sizeof ids / sizeof ids[0]);
    if (st == VELORA_OK) {
        // Starts from the common set of readers and replaces the one for optional counts. The
        // lambda keeps ctx by value, so it does not depend on this function's reference captures.
        FrontendKeyReaders readers = core_frontend_readers(ctx, k_caller);
        readers.optional_count = [ctx](const char *key, int32_t &out) {
            return read_optional_count_kv(ctx, key, k_caller, out);
        };
        // The flags select which groups of front end keys are read for this family.
        st = read_frontend_keys(
            readers, k_frontend_type | k_frontend_band | k_frontend_layout | k_frontend_window_sizes, hp.frontend);
    }
    if (st != VELORA_OK) return st;

    // Reached only with every key read, so the checks never judge a default left behind by a
    // failed read.
    return validate(hp);
}

} // namespace qwen3_asr
} // namespace velora
