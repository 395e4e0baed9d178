/*
 * Moves encoder and front-end settings from GGUF metadata into plain records, checks them and
 * turns them into a filter-bank front end. The read functions fill the records, check_encoder and
 * check_input_width then test the values, and frontend_params followed by install_frontend builds
 * the front end. The read functions here do not compare values with each other, so the checks have
 * to run before the records size or divide anything. Failures come back as a status, with
 * refuse_load given the reason by the checks.
 */
#include "common/sanm_encoder/keys.h"

#include <string>
#include <utility>
#include <vector>

#include "metadata.h"

namespace velora {
namespace sanm_encoder {
namespace {

// Reads keys one after another and keeps the first failure.
class KeyReader {
  public:
    KeyReader(const gguf_context *ctx, const char *caller) : ctx_(ctx), caller_(caller) {}
    velora_status status() const { return st_; }
    void u32(const std::string &key, int32_t &out) {
        // Once a read has failed, this and the other readers do nothing, so st_ keeps the first
        // error and the later fields keep what they held before.
        if (st_ == VELORA_OK) st_ = read_required_u32_kv(ctx_, key.c_str(), caller_, out);
    }
    void f32(const std::string &key, float &out) {
        if (st_ == VELORA_OK) st_ = read_required_f32_kv(ctx_, key.c_str(), caller_, out);
    }
    void str(const std::string &key, std::string &out) {
        if (st_ == VELORA_OK) st_ = read_required_string_kv(ctx_, key.c_str(), caller_, out);
    }
    void flag(const std::string &key, bool dflt, bool &out) {
        if (st_ == VELORA_OK) st_ = read_optional_bool_kv(ctx_, key.c_str(), caller_, dflt, out);
    }

  private:
    const gguf_context *ctx_;
    const char *caller_;
    velora_status st_ = VELORA_OK;
};

} // namespace

velora_status read_encoder_keys(const gguf_context *ctx, const char *family, EncoderHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A family of "abc" gives keys such as "stt.abc.encoder.d_model"; the front-end keys below
    // carry no family part.
    const std::string p = std::string("stt.") + family + ".encoder.";
    KeyReader r(ctx, family);
    r.u32(p + "n_blocks", hp.n_blocks);
    r.u32(p + "tp_blocks", hp.tp_blocks);
    r.u32(p + "d_model", hp.d_model);
    r.u32(p + "d_input", hp.d_input);
    r.u32(p + "n_heads", hp.n_heads);
    r.u32(p + "d_ff", hp.d_ff);
    r.u32(p + "kernel_size", hp.kernel_size);
    r.u32(p + "sanm_shift", hp.sanm_shift);
    r.str(p + "attention_type", hp.attention_type);
    r.flag(p + "normalize_before", true, hp.normalize_before);
    return r.status();
}

velora_status read_frontend_keys(const gguf_context *ctx, const char *family, bool with_apply_cmvn,
                                 FrontendHParams &fe) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    KeyReader r(ctx, family);
    r.str("stt.frontend.type", fe.type);
    r.u32("stt.frontend.num_mels", fe.num_mels);
    r.u32("stt.frontend.sample_rate", fe.sample_rate);
    r.u32("stt.frontend.n_fft", fe.n_fft);
    r.u32("stt.frontend.win_length", fe.win_length);
    r.u32("stt.frontend.hop_length", fe.hop_length);
    r.str("stt.frontend.window", fe.window);
    r.str("stt.frontend.normalize", fe.normalize);
    r.str("stt.frontend.fbank_style", fe.fbank_style);
    r.f32("stt.frontend.dither", fe.dither);
    r.flag("stt.frontend.upscale_samples", true, fe.upscale_samples);
    r.flag("stt.frontend.snip_edges", true, fe.snip_edges);
    r.u32("stt.frontend.lfr_m", fe.lfr_m);
    r.u32("stt.frontend.lfr_n", fe.lfr_n);
    // When the key is not asked for, fe.apply_cmvn keeps the caller's value.
    if (with_apply_cmvn) r.flag("stt.frontend.apply_cmvn", false, fe.apply_cmvn);
    return r.status();
}

velora_status check_encoder(const char *family, const EncoderHParams &hp) {
    // n_blocks counts the projection block, so 2 leaves one block for the main stack; tp_blocks
    // may be 0, which is an empty second stack.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
        return refuse_load(family,
                           "encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
                           "kernel=%d — kernel must be positive and odd)",
                           hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    // n_heads is known to be at least 1 here, so the remainder is defined. A width of 512 with 4
    // heads passes; with 6 it leaves 2 and is refused.
    if (hp.d_model % hp.n_heads != 0)
        return refuse_load(family, "encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    return VELORA_OK;
}

velora_status check_input_width(const char *family, const EncoderHParams &hp, const FrontendHParams &fe) {
    // Widened before multiplying so that large values from the file cannot overflow 32 bits; 80
    // mels with lfr_m 7 give 560.
    const int64_t width = int64_t{fe.num_mels} * fe.lfr_m;
    if (hp.d_input != width)
        return refuse_load(family, "encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                           fe.num_mels, fe.lfr_m, static_cast<long long>(width));
    return VELORA_OK;
}

KaldiFbankParams frontend_params(const EncoderHParams &hp, const FrontendHParams &fe, bool apply_cmvn,
                                 std::vector<float> cmvn_shift, std::vector<float> cmvn_scale) {
    KaldiFbankParams p;
    p.num_mels = fe.num_mels;
    p.sample_rate = fe.sample_rate;
    p.frame_length = fe.win_length;
    p.frame_shift = fe.hop_length;
    p.lfr_m = fe.lfr_m;
    p.lfr_n = fe.lfr_n;
    p.out_dim = hp.d_input;
    p.upscale_samples = fe.upscale_samples;
    // Taken from the argument, not from fe.apply_cmvn, so the caller decides.
    p.apply_cmvn = apply_cmvn;
    p.cmvn_shift = std::move(cmvn_shift);
    p.cmvn_scale = std::move(cmvn_scale);
    return p;
}

velora_status install_frontend(const char *family, KaldiFbankParams params, std::optional<KaldiFbankFrontend> &out) {
    // Emptied first, so a refusal leaves no earlier front end behind.
    out.reset();
    // The test reads params before they are moved into the front end; a NULL reason means they are
    // accepted.
    if (const char *why = KaldiFbankFrontend::refusal(params))
        return refuse_load(family, "Kaldi filter-bank front end refused: %s", why);
    out.emplace(std::move(params));
    return VELORA_OK;
}

} // namespace sanm_encoder
} // namespace velora
