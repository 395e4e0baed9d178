/*
 * Fills the hyper-parameters from the model file's metadata and refuses a file whose settings the
 * code does not implement. Reading comes first and stops at the first key that fails; the checks
 * run only on a complete set. One table of special keys drives both the reading of the prefix row
 * ids and their range check, so the two cannot cover different keys.
 */
#include "arch/sensevoice/hparams.h"

#include <string>

#include "metadata.h"

namespace velora {
namespace sensevoice {
namespace {

// Pairs the last part of a metadata key with a pointer to the member that receives its value, so
// that a loop can fill or check the struct.
struct SpecialKey {
    const char *name;
    int32_t SpecialRows::*slot;
};

// A row id added to SpecialRows needs an entry here too; without one it is neither read nor
// checked and stays 0, which is itself a valid row.
const SpecialKey k_special_keys[] = {
    {"lang_auto", &SpecialRows::lang_auto},
    {"lang_zh", &SpecialRows::lang_zh},
    {"lang_en", &SpecialRows::lang_en},
    {"lang_yue", &SpecialRows::lang_yue},
    {"lang_ja", &SpecialRows::lang_ja},
    {"lang_ko", &SpecialRows::lang_ko},
    {"lang_nospeech", &SpecialRows::lang_nospeech},
    {"withitn", &SpecialRows::withitn},
    {"woitn", &SpecialRows::woitn},
};

// Stops at the first key that cannot be read, leaving the later ids at their former values.
velora_status read_special_keys(const gguf_context *ctx, SpecialRows &rows) {
    for (const SpecialKey &k : k_special_keys) {
        // For the entry "lang_zh" this gives "stt.sensevoice.special.lang_zh".
        const std::string key = std::string("stt.sensevoice.special.") + k.name;
        if (velora_status st = read_required_u32_kv(ctx, key.c_str(), k_family, rows.*(k.slot))) return st;
    }
    return VELORA_OK;
}

velora_status validate(const SenseVoiceHParams &hp) {
    const sanm_encoder::FrontendHParams &fe = hp.fe;
    if (velora_status st = sanm_encoder::check_encoder(k_family, hp.enc)) return st;
    // Tested before check_input_width, which works from these front-end values.
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1 ||
        fe.lfr_m < 1 || fe.lfr_n < 1)
        return refuse_load(k_family, "frontend dimensions must be positive");
    if (velora_status st = sanm_encoder::check_input_width(k_family, hp.enc, fe)) return st;
    // This and the following string settings are compared exactly, so a different spelling or
    // letter case is refused as well.
    if (hp.enc.attention_type != "sanm")
        return refuse_load(k_family, "unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                           hp.enc.attention_type.c_str());
    if (fe.type != "kaldi_fbank_lfr")
        return refuse_load(k_family, "unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                           fe.type.c_str());
    if (fe.window != "hamming")
        return refuse_load(k_family, "unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                           fe.window.c_str());
    if (fe.normalize != "per_feature")
        return refuse_load(k_family, "unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                           fe.normalize.c_str());
    if (fe.fbank_style != "kaldi_htk")
        return refuse_load(k_family, "unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                           fe.fbank_style.c_str());
    // The ids pick rows of the prefix table: one past its end would be read out of bounds.
    for (const SpecialKey &k : k_special_keys) {
        const int32_t id = hp.special.*(k.slot);
        // With 16 rows the ids 0 to 15 pass, while 16 and -1 are refused.
        if (id < 0 || id >= k_prefix_table_rows)
            return refuse_load(k_family, "stt.sensevoice.special.%s (%d) is not a row of the %d-row prefix table",
                               k.name, id, k_prefix_table_rows);
    }
    return VELORA_OK;
}

} // namespace

// On failure hp may be partly filled and must not be used. vocab_size is not touched here, because
// it comes from the tokenizer.
velora_status read_sensevoice_hparams(const gguf_context *ctx, SenseVoiceHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = sanm_encoder::read_encoder_keys(ctx, k_family, hp.enc)) return st;
    if (velora_status st = read_special_keys(ctx, hp.special)) return st;
    if (velora_status st = sanm_encoder::read_frontend_keys(ctx, k_family, false, hp.fe)) return st;
    return validate(hp);
}

} // namespace sensevoice
} // namespace velora
