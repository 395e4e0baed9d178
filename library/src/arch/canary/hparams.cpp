/*
 * Turns GGUF metadata into a CanaryHParams and refuses values the canary code cannot run.
 * read_canary_hparams reads the encoder, decoder, vocabulary, special-token, language and frontend
 * keys, and only then checks how they fit together. Token ids are range-checked separately by
 * check_canary_token_ids, because that needs the tokenizer size, which the model loader knows. The
 * first failing step ends the read, and the record may then be partly filled, so it must not be
 * used after an error. The timing helpers derive their results from the same fields.
 */
#include "arch/canary/hparams.h"

#include <algorithm>

#include "common/fastconformer/encoder_run.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_caller = "canary";

velora_status read_decoder(const gguf_context *ctx, CanaryHParams &hp) {
    // Each row pairs a key with the field it fills, so a new required size needs just a row here,
    // plus its range test in check_model.
    const struct {
        const char *key;
        int32_t *out;
    } sizes[] = {
        {"stt.canary.decoder.n_layers", &hp.dec_n_layers},         {"stt.canary.decoder.d_model", &hp.dec_d_model},
        {"stt.canary.decoder.n_heads", &hp.dec_n_heads},           {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
        {"stt.canary.decoder.max_position", &hp.dec_max_position}, {"stt.canary.decoder.vocab_size", &hp.vocab_size}};
    for (const auto &k : sizes)
        if (velora_status st = read_required_u32_kv(ctx, k.key, k_caller, *k.out)) return st;
    if (velora_status st = read_required_string_kv(ctx, "stt.canary.decoder.activation", k_caller, hp.dec_activation))
        return st;
    // An absent key takes the default in its row. Leaving out encoder_decoder_proj therefore means
    // no projection, and check_model then demands equal encoder and decoder widths.
    const struct {
        const char *key;
        bool dflt;
        bool *out;
    } flags[] = {{"stt.canary.decoder.pre_ln", true, &hp.dec_pre_ln},
                 {"stt.canary.decoder.learn_positional_encodings", false, &hp.dec_learn_positional_encodings},
                 {"stt.canary.decoder.encoder_decoder_proj", false, &hp.encoder_decoder_proj}};
    for (const auto &k : flags)
        if (velora_status st = read_optional_bool_kv(ctx, k.key, k_caller, k.dflt, *k.out)) return st;
    // Stored as read; the accepted names are tested at the end of read_canary_hparams.
    if (velora_status st =
            read_required_string_kv(ctx, "stt.canary.tokenizer.prompt_format", k_caller, hp.prompt_format))
        return st;
    // This must be read before read_sub_vocabularies, which skips the per-language lists when
    // single_sp is set.
    return read_optional_bool_kv(ctx, "stt.canary.tokenizer.single_sp", k_caller, false, hp.single_sp);
}

// The per-language sub-vocabularies: three lists of one length, else none (no message).
void read_sub_vocabularies(const gguf_context *ctx, CanaryHParams &hp) {
    // All three lists are emptied first, so each early return below leaves no sub-vocabularies
    // rather than those of an earlier read.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    // The codes are read straight into hp, so a failed read clears them again in case some were
    // stored.
    if (hp.single_sp || read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) != 1) {
        hp.lang_codes.clear();
        return;
    }
    // Offsets and sizes go to locals first and reach hp only when all three lists agree. Three
    // codes with three offsets but two sizes drop everything; the load goes on, and
    // publish_prefix_feature then finds no language codes. The equal lengths are what let
    // check_canary_token_ids index the three lists together.
    std::vector<int> offsets, sizes;
    if (read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", offsets) != 1 ||
        read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", sizes) != 1 ||
        offsets.size() != hp.lang_codes.size() || sizes.size() != hp.lang_codes.size()) {
        hp.lang_codes.clear();
        return;
    }
    hp.lang_offsets.assign(offsets.begin(), offsets.end());
    hp.lang_sizes.assign(sizes.begin(), sizes.end());
}

velora_status read_required_id(const gguf_context *ctx, const char *key, int32_t &out) {
    int v = -1;
    // The reader's result is 0 for an absent key and 1 for a usable id; other results are reported
    // as a wrong type. out is written on success alone.
    const int r = read_token_id_kv(ctx, key, v);
    if (r == 0) {
        log_msg(VELORA_LOG_ERROR, "%s: required special-token KV missing: %s", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (r != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: special-token KV %s has wrong type", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    out = v;
    return VELORA_OK;
}

velora_status read_optional_id(const gguf_context *ctx, const char *key, int32_t &out) {
    int v = -1;
    const int r = read_token_id_kv(ctx, key, v);
    // Only a wrong type is an error here. An absent key gives -1, the mark for a token this model
    // does not have.
    if (r == 2) {
        log_msg(VELORA_LOG_ERROR, "%s: optional special-token KV %s has wrong type", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    out = r == 1 ? v : -1;
    return VELORA_OK;
}

velora_status read_special_ids(const gguf_context *ctx, CanaryHParams &hp) {
    const struct {
        const char *key;
        int32_t *out;
    } required[] = {{"stt.canary.special.startoftranscript_id", &hp.startoftranscript_id},
                    {"stt.canary.special.endoftext_id", &hp.endoftext_id},
                    {"stt.canary.special.pad_id", &hp.pad_id}},
      optional[] = {{"stt.canary.special.startofcontext_id", &hp.startofcontext_id},
                    {"stt.canary.special.nospeech_id", &hp.nospeech_id},
                    {"stt.canary.special.pnc_id", &hp.pnc_id},
                    {"stt.canary.special.nopnc_id", &hp.nopnc_id},
                    {"stt.canary.special.itn_id", &hp.itn_id},
                    {"stt.canary.special.noitn_id", &hp.noitn_id},
                    {"stt.canary.special.timestamp_id", &hp.timestamp_id},
                    {"stt.canary.special.notimestamp_id", &hp.notimestamp_id},
                    {"stt.canary.special.diarize_id", &hp.diarize_id},
                    {"stt.canary.special.nodiarize_id", &hp.nodiarize_id},
                    {"stt.canary.special.spkchange_id", &hp.spkchange_id},
                    {"stt.canary.special.audioseparator_id", &hp.audioseparator_id},
                    {"stt.canary.special.transcribe_id", &hp.transcribe_id},
                    {"stt.canary.special.translate_id", &hp.translate_id}};
    // The required ids go first, so a file lacking one fails before the optional keys are looked
    // at. endoftext_id is also the fallback end token in finish_header.
    for (const auto &k : required)
        if (velora_status st = read_required_id(ctx, k.key, *k.out)) return st;
    for (const auto &k : optional)
        if (velora_status st = read_optional_id(ctx, k.key, *k.out)) return st;
    return VELORA_OK;
}

// Codes of the sub-vocabularies, then of "general.languages", each once; a code without its
// language-token key is left out.
velora_status read_language_table(const gguf_context *ctx, CanaryHParams &hp) {
    // The codes are read from the file again instead of taken from hp.lang_codes, which is empty
    // when single_sp is set or the lists disagree. A missing list is not an error.
    std::vector<std::string> candidates, more;
    read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", candidates);
    if (read_string_array_kv(ctx, "general.languages", more) == 1)
        candidates.insert(candidates.end(), more.begin(), more.end());
    hp.language_codes.clear();
    hp.language_ids.clear();
    std::vector<std::string> tried;
    // With candidates en, de, en, fr and no token key for de, the second en is skipped and the
    // table becomes en, fr. tried also remembers de, so a code without a key is not looked up
    // twice.
    for (const std::string &code : candidates) {
        if (std::find(tried.begin(), tried.end(), code) != tried.end()) continue;
        tried.push_back(code);
        // For the code "en" this gives "stt.canary.special.lang.en_id"; check_canary_token_ids
        // builds the same string for its messages, so the two must change together.
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int id = -1;
        const int r = read_token_id_kv(ctx, key.c_str(), id);
        if (r == 0) continue;
        if (r != 1) {
            log_msg(VELORA_LOG_ERROR, "%s: %s wrong type", k_caller, key.c_str());
            return VELORA_ERR_GGUF_LOAD;
        }
        // The two lists grow together: language_ids[i] is the token of language_codes[i].
        hp.language_codes.push_back(code);
        hp.language_ids.push_back(id);
    }
    std::vector<std::string> pairs;
    const int r = read_string_array_kv(ctx, "stt.translation.pairs", pairs);
    if (r == 2) {
        log_msg(VELORA_LOG_ERROR, "%s: stt.translation.pairs wrong type", k_caller);
        return VELORA_ERR_GGUF_LOAD;
    }
    // An absent key leaves an empty list, replacing pairs from an earlier read.
    hp.translation_pairs = r == 1 ? pairs : std::vector<std::string>{};
    return VELORA_OK;
}

velora_status check_model(const CanaryHParams &hp) {
    const fastconformer::EncoderHParams &e = hp.enc;
    // The positive checks come before the divisibility tests, since a head count of 0 would make
    // the remainder a division by zero.
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.d_ff < 1 || e.conv_kernel < 1 ||
        e.subsampling_factor < 1 || e.subsampling_channels < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // Attention splits the width evenly over the heads: 1024 over 8 gives 128 each, while 1024
    // over 6 leaves 4 and is refused.
    if (e.d_model % e.n_heads != 0)
        return refuse_load(k_caller, "encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.dec_max_position < 1 ||
        hp.vocab_size < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return refuse_load(k_caller, "decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                           hp.dec_n_heads);
    // decoder_config only tells "relu" from the rest, so an unknown name let through here would
    // silently run as SiLU.
    if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return refuse_load(k_caller, "unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                           hp.dec_activation.c_str());
    // Without the projection the cross attention reads the encoder output at the decoder's width.
    if (!hp.encoder_decoder_proj && e.d_model != hp.dec_d_model)
        return refuse_load(k_caller, "encoder d_model (%d) differs from decoder d_model (%d) without enc.proj",
                           e.d_model, hp.dec_d_model);
    return VELORA_OK;
}

velora_status check_frontend(const FrontendHParams &fe) {
    // Sizes, their bounds, window against FFT, hop, 16 kHz and the band: the shared validator.
    FrontendRules rules;
    if (velora_status st = validate_frontend(fe, rules, k_caller)) return st;
    if (fe.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    if (fe.window != "hann")
        return refuse_load(k_caller, "unsupported frontend window \"%s\" (only \"hann\")", fe.window.c_str());
    if (fe.normalize != "per_feature")
        return refuse_load(k_caller, "unsupported frontend normalize \"%s\"", fe.normalize.c_str());
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is zero for a power of
    // two: 512 & 511 is 0, but 400 & 399 is 384. Zero would pass as well, so this test relies on
    // the size checks made above.
    if ((fe.n_fft & (fe.n_fft - 1)) != 0)
        return refuse_load(k_caller, "frontend n_fft (%d) must be a power of 2", fe.n_fft);
    if (fe.pad_mode != "reflect" && fe.pad_mode != "constant")
        return refuse_load(k_caller, "unsupported frontend pad_mode \"%s\"", fe.pad_mode.c_str());
    return VELORA_OK;
}

// Chooses between the strict range check and the one for ids that may be absent, so both kinds can
// share one table.
velora_status check_id(const char *key, int32_t id, int32_t n, bool required) {
    return required ? check_token_id(k_caller, key, id, n) : check_optional_token_id(k_caller, key, id, n);
}

} // namespace

fastconformer::EncoderHParams CanaryHParams::encoder() const {
    // Works on a copy, so hp.enc keeps what the file said. Weight binding and graph building both
    // go through this method and so agree on use_bias; passing hp.enc to one of them could make
    // them differ.
    fastconformer::EncoderHParams e = enc;
    e.use_bias = true;
    return e;
}

double CanaryHParams::ms_per_frame() const {
    const FrontendHParams &fe = enc.frontend;
    if (enc.subsampling_factor <= 0 || fe.hop_length <= 0 || fe.sample_rate <= 0) return 0.0;
    // A factor of 8, a hop of 160 samples and 16000 Hz give 8 * 160 * 1000 / 16000 = 80 ms for
    // each encoder frame. The cast comes first, so the product is formed in double and cannot
    // overflow an int.
    return static_cast<double>(enc.subsampling_factor) * fe.hop_length * 1000.0 / fe.sample_rate;
}

velora_status read_canary_hparams(const gguf_context *ctx, CanaryHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = fastconformer::read_encoder_hparams(ctx, "stt.canary.", k_caller, hp.enc)) return st;
    if (velora_status st = read_decoder(ctx, hp)) return st;
    // Returns no status: unusable sub-vocabulary lists cost the model those lists, not the load.
    read_sub_vocabularies(ctx, hp);
    if (velora_status st = read_special_ids(ctx, hp)) return st;
    if (velora_status st = read_language_table(ctx, hp)) return st;
    if (velora_status st = read_frontend_keys(core_frontend_readers(ctx, k_caller),
                                              k_frontend_type | k_frontend_band | k_frontend_layout, hp.enc.frontend))
        return st;
    // Runs after all the reads because it compares encoder fields with decoder fields.
    if (velora_status st = check_model(hp)) return st;
    if (velora_status st = check_frontend(hp.enc.frontend)) return st;
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
        return refuse_load(k_caller, "unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                           hp.prompt_format.c_str());
    return VELORA_OK;
}

velora_status check_canary_token_ids(const CanaryHParams &hp, int32_t n) {
    // The ids are copied by value, so this must run after read_canary_hparams has filled them. The
    // flags repeat the split in read_special_ids: a new special token needs a row in both tables.
    const struct {
        const char *key;
        int32_t id;
        bool required;
    } ids[] = {{"stt.canary.special.startoftranscript_id", hp.startoftranscript_id, true},
               {"stt.canary.special.endoftext_id", hp.endoftext_id, true},
               {"stt.canary.special.pad_id", hp.pad_id, true},
               {"stt.canary.special.startofcontext_id", hp.startofcontext_id, false},
               {"stt.canary.special.nospeech_id", hp.nospeech_id, false},
               {"stt.canary.special.pnc_id", hp.pnc_id, false},
               {"stt.canary.special.nopnc_id", hp.nopnc_id, false},
               {"stt.canary.special.itn_id", hp.itn_id, false},
               {"stt.canary.special.noitn_id", hp.noitn_id, false},
               {"stt.canary.special.timestamp_id", hp.timestamp_id, false},
               {"stt.canary.special.notimestamp_id", hp.notimestamp_id, false},
               {"stt.canary.special.diarize_id", hp.diarize_id, false},
               {"stt.canary.special.nodiarize_id", hp.nodiarize_id, false},
               {"stt.canary.special.spkchange_id", hp.spkchange_id, false},
               {"stt.canary.special.audioseparator_id", hp.audioseparator_id, false},
               {"stt.canary.special.transcribe_id", hp.transcribe_id, false},
               {"stt.canary.special.translate_id", hp.translate_id, false}};
    for (const auto &k : ids)
        if (velora_status st = check_id(k.key, k.id, n, k.required)) return st;
    // Languages without a token key never entered the table, so each id listed here has to be a
    // real one and gets the strict check.
    for (size_t i = 0; i < hp.language_codes.size(); ++i) {
        const std::string key = "stt.canary.special.lang." + hp.language_codes[i] + "_id";
        if (velora_status st = check_token_id(k_caller, key.c_str(), hp.language_ids[i], n)) return st;
    }
    // A sub-vocabulary bounds the ids a transcript prefix is encoded with.
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        // The sum is taken in 64 bits, so two large 32-bit values cannot wrap into the valid
        // range. The end is exclusive: with n 1000, first 900 and count 100 pass, and count 101 is
        // refused.
        const int64_t first = hp.lang_offsets[i], count = hp.lang_sizes[i];
        if (first < 0 || count < 1 || first + count > n)
            return refuse_load(k_caller, "sub-vocabulary '%s' [%lld, %lld) lies outside the vocabulary (vocab_size %d)",
                               hp.lang_codes[i].c_str(), static_cast<long long>(first),
                               static_cast<long long>(first + count), n);
    }
    return VELORA_OK;
}

int64_t canary_max_audio_ms(const CanaryHParams &hp) {
    const FrontendHParams &fe = hp.enc.frontend;
    // These guards also protect the casts below, where a negative value would turn into a huge
    // unsigned one.
    if (hp.enc.pos_emb_max_len <= 0 || hp.enc.subsampling_factor <= 0 || fe.hop_length <= 0 || fe.sample_rate <= 0)
        return 0;
    // The longest audio whose encoder frames the position limit covers. With 5000 positions, a
    // factor of 8, a hop of 160 and 16000 Hz, the product is 6,400,000,000, already beyond 32
    // bits, and the result 400,000 ms. The division rounds down, so the limit is not overstated.
    const uint64_t p = static_cast<uint64_t>(hp.enc.pos_emb_max_len) *
                       static_cast<uint64_t>(hp.enc.subsampling_factor) * static_cast<uint64_t>(fe.hop_length) * 1000u;
    return static_cast<int64_t>(p / static_cast<uint64_t>(fe.sample_rate));
}

// Leaves the frame arithmetic to the encoder kit, so no second copy of it has to be kept in step
// here.
int canary_predict_t_enc(int n, int s) { return fastconformer::predict_encoder_frames(n, s); }

} // namespace canary
} // namespace velora
