/*
 * Fills HParams either from GGUF metadata or from fixed values. read_hparams copies the scalar
 * keys, then the two encoder arrays, and finishes with validate, which checks ranges and computes
 * the derived sizes in order, each from fields already checked. set_standard_geometry writes the
 * same derived fields as literals and does not call validate, so a change to a formula there has
 * to be carried over to these numbers by hand.
 */
#include "arch/silero_vad/hparams.h"

#include <vector>

#include "log.h"
#include "metadata.h"

namespace velora {
namespace silero_vad {
namespace {

constexpr const char *k_caller = "silero_vad";

velora_status refuse(const char *why) { return refuse_load(k_caller, "invalid hparams: %s", why); }

// The checks and derived sizes after the keys are read.
velora_status validate(HParams &hp) {
    if (hp.sample_rate != 16000) return refuse("stt.frontend.sample_rate must be 16000");
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
        return refuse("n_fft must be even and positive, 0 < hop_length <= n_fft");
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples)
        return refuse("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    hp.n_bins = hp.n_fft / 2 + 1;
    // Rounds the bin count up to a multiple of 8: for n_fft 256, (128 + 8) & ~7 = 136 for 129
    // bins.
    hp.n_bins_padded = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    // A reflection of reflect_pad samples needs that many besides the edge sample itself, hence
    // strictly less than the window.
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples)
        return refuse("reflect_pad must be in [0, context + frame)");
    // The padding is added once, not at both ends: 576 + 64 = 640.
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    if (hp.padded_samples < hp.n_fft) return refuse("padded frame shorter than n_fft");
    // The host LSTM handles its 4 * lstm_hidden gates in tiles of 32, which divides evenly only
    // for multiples of 8.
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
        return refuse("lstm_hidden must be a positive multiple of 8");
    if (hp.encoder_channels[0] != hp.n_bins) return refuse("encoder_channels[0] must equal n_fft / 2 + 1");
    // Counts the whole windows that fit: (640 - 256) / 128 + 1 = 4. The check above keeps the
    // difference from going negative.
    hp.stft_frames = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    int32_t steps = hp.stft_frames;
    for (int i = 0; i < k_encoder_layers; ++i) {
        if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] < 1)
            return refuse("encoder channels and strides must be positive");
        // Division by the stride, rounded up. Strides 1, 2, 2, 1 take 4 steps to 4, 2, 1, 1.
        steps = (steps - 1) / hp.encoder_strides[i] + 1;
        hp.encoder_steps[i] = steps;
    }
    // The LSTM takes one input vector per audio frame, so no time steps may be left to iterate
    // over.
    if (hp.encoder_steps[k_encoder_layers - 1] != 1) return refuse("the encoder must end on a single time step");
    // Channels (up to 4096) times steps (up to tens of thousands) overflow 32 bits on both sides
    // of a dense matrix; the products are taken in 64 bits and capped.
    for (int i = 0; i < k_encoder_layers; ++i)
        if (hp.dense_cols(i) * hp.dense_rows(i) > k_max_dense_elements)
            return refuse("derived dense encoder weights exceed 67108864 elements");
    return VELORA_OK;
}

} // namespace

velora_status read_i32_array(const gguf_context *ctx, const char *key, int32_t *out, size_t count) {
    std::vector<int> values;
    // The length is checked before anything is copied, so a failure leaves `out` untouched and a
    // longer array cannot write past it.
    if (read_int32_array_kv(ctx, key, values) == 1 && values.size() == count) {
        for (size_t i = 0; i < count; ++i)
            out[i] = values[i];
        return VELORA_OK;
    }
    log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", k_caller, key, count);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    struct Scalar {
        const char *key;
        int32_t *field;
    };
    const Scalar scalars[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    // Stops at the first key that fails, so on an error hp may be partly filled and must not be
    // used.
    for (const Scalar &s : scalars) {
        int value = 0;
        const velora_status st = read_required_u32_kv(ctx, s.key, k_caller, value);
        if (st != VELORA_OK) return st;
        *s.field = value;
    }
    // One entry more than there are layers: entry n is the input of layer n and entry n + 1 its
    // output.
    velora_status st =
        read_i32_array(ctx, "stt.silero_vad.encoder_channels", hp.encoder_channels, k_encoder_layers + 1);
    if (st == VELORA_OK)
        st = read_i32_array(ctx, "stt.silero_vad.encoder_strides", hp.encoder_strides, k_encoder_layers);
    if (st != VELORA_OK) return st;
    return validate(hp);
}

void set_standard_geometry(HParams &hp) {
    // The reset also supplies the fields not set below, such as n_fft 256, hop_length 128 and
    // lstm_hidden 128, from their defaults; changing a default changes this geometry too.
    hp = HParams{};
    const int32_t channels[] = {129, 128, 64, 64, 128};
    const int32_t strides[] = {1, 2, 2, 1};
    const int32_t steps[] = {4, 2, 1, 1};
    for (int i = 0; i <= k_encoder_layers; ++i)
        hp.encoder_channels[i] = channels[i];
    for (int i = 0; i < k_encoder_layers; ++i) {
        hp.encoder_strides[i] = strides[i];
        hp.encoder_steps[i] = steps[i];
    }
    // What validate would derive: 256 / 2 + 1 = 129 bins, padded to 136; 64 + 512 = 576 window
    // samples, plus 64 reflected = 640; 4 STFT frames.
    hp.n_bins = 129;
    hp.n_bins_padded = 136;
    hp.window_samples = 576;
    hp.padded_samples = 640;
    hp.stft_frames = 4;
}

} // namespace silero_vad
} // namespace velora
