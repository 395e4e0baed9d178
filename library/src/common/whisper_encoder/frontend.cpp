/*
 * Reads the front-end keys, holds them to what the whisper log-mel runs and builds that log-mel.
 * read_frontend fills the record through a set of key readers and then checks it against a fixed
 * rule table, so an unsupported setting is refused at load. install_mel later turns the record and
 * the moved-in tables into a MelFrontend.
 */
#include "common/whisper_encoder/frontend.h"

#include <string>
#include <utility>

#include "common/load/plain_kv.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace whisper_encoder {
namespace {

// What the whisper front end runs: a full-length Hann window over reflect-padded, centred frames,
// Slaney mels and the per-utterance log-mel, without dither.
FrontendRules frontend_rules() {
    FrontendRules r;
    r.window_is_fft = true;
    r.centred = true;
    r.dither = FrontendDither::zero;
    r.type = {{"mel"}, "\"mel\""};
    r.window = {{"hann", "hann_periodic"}, "\"hann\"/\"hann_periodic\" is supported"};
    r.normalize = {{"whisper_logmel"}, "\"whisper_logmel\" is supported"};
    r.mel_norm = {{"slaney"}, "\"slaney\" is supported"};
    r.pad_mode = {{"reflect"}, "\"reflect\" is supported"};
    return r;
}

} // namespace

velora_status read_frontend(const gguf_context *ctx, const char *caller, FrontendHParams &fe) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    FrontendKeyReaders readers = core_frontend_readers(ctx, caller);
    // Only these two readers are swapped for the plain ones; the others stay as the core set gives
    // them. They must be in place before read_frontend_keys runs.
    readers.f32 = [ctx, caller](const char *key, float dflt, float &out) {
        return load_common::read_plain_optional_f32(ctx, key, caller, dflt, out);
    };
    readers.optional_count = [ctx, caller](const char *key, int32_t &out) {
        return load_common::read_plain_optional_count(ctx, key, caller, out);
    };
    const velora_status st = read_frontend_keys(
        readers, k_frontend_type | k_frontend_band | k_frontend_layout | k_frontend_window_sizes, fe);
    if (st != VELORA_OK) return st;
    return validate_frontend(fe, frontend_rules(), caller);
}

velora_status install_mel(const FrontendHParams &fe, std::vector<float> filterbank, std::vector<float> window,
                          std::optional<MelFrontend> &mel, const char *caller) {
    MelConfig cfg = mel_config(fe);
    cfg.filterbank = std::move(filterbank);
    cfg.window_coeffs = std::move(window);
    if (fe.normalize != "whisper_logmel" && fe.normalize != "per_utterance")
        return refuse_load(caller, "unsupported fe_normalize='%s'", fe.normalize.c_str());
    // Both accepted spellings run the same normalisation, so "whisper_logmel" reaches MelFrontend
    // under the one name "per_utterance".
    cfg.normalize = "per_utterance";
    // Placed after the refusal above, so a refused call leaves the previous front end installed.
    mel.reset();
    mel.emplace(cfg);
    return VELORA_OK;
}

} // namespace whisper_encoder
} // namespace velora
