/*
 * Reads the front-end and network settings from GGUF metadata and refuses those that the graph
 * cannot run. read_hparams fetches the keys one after another, keeping the first error, and hands
 * a complete set to validate. validate checks ranges first, then the relations between stages, and
 * last the size of the graph they would need. The size helpers pad and im2col_cols do no checking
 * themselves and rely on values that have passed.
 */
#include "arch/ecapa_tdnn/hparams.h"

#include "log.h"
#include "metadata.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

// Indexes the per-stage vectors without bounds checks, which holds because read_hparams accepts
// them only with exactly k_stages entries.
velora_status validate(const HParams &hp) {
    // mel_config fixes its upper band edge at 8000 Hz, half of this rate.
    if (hp.sample_rate != 16000)
        return refuse_load(k_family, "stt.frontend.sample_rate is %d; only 16000 is supported", hp.sample_rate);
    if (hp.n_fft < 1 || hp.hop_length < 1 || hp.win_length < 1 || hp.num_mels < 1)
        return refuse_load(k_family,
                           "frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                           hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    // The window has to fit inside one FFT frame; equal lengths pass.
    if (hp.win_length > hp.n_fft)
        return refuse_load(k_family, "frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean")
        return refuse_load(k_family, "unsupported front end (window=%s pad_mode=%s normalize=%s)", hp.window.c_str(),
                           hp.pad_mode.c_str(), hp.normalize.c_str());
    // An odd kernel lets the same padding on both sides keep the frame count. For k=3, d=2 the pad
    // is 2, so the last tap's view starts at row 4 and ends exactly at frames + 4. With k=4, d=1
    // the pad would round down to 1, and the last tap, starting at row 3, would run past frames +
    // 2.
    for (int s = 0; s < k_stages; ++s) {
        const int32_t k = hp.kernel_sizes[s], d = hp.dilations[s];
        if (k < 1 || k % 2 == 0 || d < 1)
            return refuse_load(k_family, "stage %d needs an odd kernel and positive dilation (k=%d d=%d)", s, k, d);
    }
    // The graph computes this stage as plain per-frame matrix products, with no taps or padding.
    if (hp.kernel_sizes[k_mfa_stage] != 1 || hp.dilations[k_mfa_stage] != 1)
        return refuse_load(k_family, "MFA stage must be k=1 d=1, got k=%d d=%d", hp.kernel_sizes[k_mfa_stage],
                           hp.dilations[k_mfa_stage]);
    // Each block adds its input to its output, so block 0 and the SE-Res2 blocks must share one
    // width.
    for (int s = 1; s < k_mfa_stage; ++s)
        if (hp.channels[s] != hp.channels[0])
            return refuse_load(k_family, "channels[%d] = %d differs from channels[0] = %d", s, hp.channels[s],
                               hp.channels[0]);
    // In 64 bits: three times a 32-bit width does not fit in 32.
    if (int64_t{hp.channels[k_mfa_stage]} != 3 * int64_t{hp.channels[0]})
        return refuse_load(k_family, "MFA channels %d must equal %d x block channels %d", hp.channels[k_mfa_stage], 3,
                           hp.channels[0]);
    // The positive test is needed on its own: a width of 0 would pass both the threefold check and
    // the remainder check. Divisibility lets res2 view the channels as equal chunks, for example
    // 1024 as 8 chunks of 128.
    if (hp.channels[0] < 1 || hp.res2net_scale != k_res2_scale || hp.channels[0] % k_res2_scale != 0)
        return refuse_load(k_family, "res2net_scale must be %d and divide channels[0] (got %d, %d)", k_res2_scale,
                           hp.res2net_scale, hp.channels[0]);
    // Each kernel tap is a node of its own: a kernel list whose graph would not fit is refused here
    // rather than overflowing the graph at the first run.
    const int64_t nodes = graph_nodes(hp);
    // Kernels of 3 in all three SE-Res2 blocks come to 570 nodes. Raising one of them by 2 adds 7
    // branches x 2 taps x 4 = 56. The block-0 kernel does not count, since im2col makes it a
    // single product.
    if (nodes > k_graph_size)
        return refuse_load(k_family, "kernel sizes [%d, %d, %d, %d] need a graph of %lld nodes (at most %lld)",
                           hp.kernel_sizes[0], hp.kernel_sizes[1], hp.kernel_sizes[2], hp.kernel_sizes[3],
                           static_cast<long long>(nodes), static_cast<long long>(k_graph_size));
    return VELORA_OK;
}

} // namespace

// Frames added on each side of a stage's input: k=3, d=4 gives 4 * 2 / 2 = 4. The division is
// exact for the odd kernels that validate admits, and the product is taken in 64 bits.
int64_t HParams::pad(int stage) const { return int64_t{dilations[stage]} * (int64_t{kernel_sizes[stage]} - 1) / 2; }

// Width of one im2col row: all taps' mel values, rounded up to a multiple of k_im2col_align. Were
// the alignment 16, 5 taps of 60 mels would go from 300 to 304, while 5 of 80 would stay at 400.
// The graph input and the derived kernel both take their width from here, so they must agree.
int64_t HParams::im2col_cols() const {
    const int64_t values = int64_t{kernel_sizes[0]} * num_mels;
    return (values + k_im2col_align - 1) / k_im2col_align * k_im2col_align;
}

// Demands an exact entry count so that callers can index the result by stage.
velora_status read_required_i32_array_kv(const gguf_context *ctx, const char *key, size_t expected,
                                         std::vector<int32_t> &out) {
    std::vector<int> values;
    if (read_int32_array_kv(ctx, key, values) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: required KV \"%s\" missing or not an int32 array", k_family, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (values.size() != expected) {
        log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", k_family, key, values.size(),
                expected);
        return VELORA_ERR_GGUF_LOAD;
    }
    // Reached only after both checks, so a failed read leaves the caller's vector as it was.
    out.assign(values.begin(), values.end());
    return VELORA_OK;
}

// On failure hp may be partly filled with the keys read before the error, so it is usable only
// after VELORA_OK.
velora_status read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = VELORA_OK;
    // This and the next three lambdas share st by reference: once one read fails, the later ones
    // do nothing, and the status returned is that of the first bad key.
    auto u32 = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = read_required_u32_kv(ctx, key, k_family, out);
    };
    auto f32 = [&](const char *key, float &out) {
        if (st == VELORA_OK) st = read_required_f32_kv(ctx, key, k_family, out);
    };
    auto str = [&](const char *key, std::string &out) {
        if (st == VELORA_OK) st = read_required_string_kv(ctx, key, k_family, out);
    };
    auto stages = [&](const char *key, std::vector<int32_t> &out) {
        if (st == VELORA_OK) st = read_required_i32_array_kv(ctx, key, k_stages, out);
    };
    u32("stt.frontend.sample_rate", hp.sample_rate);
    u32("stt.frontend.n_fft", hp.n_fft);
    u32("stt.frontend.hop_length", hp.hop_length);
    u32("stt.frontend.win_length", hp.win_length);
    u32("stt.frontend.num_mels", hp.num_mels);
    str("stt.frontend.window", hp.window);
    str("stt.frontend.pad_mode", hp.pad_mode);
    f32("stt.frontend.log_clamp_min", hp.log_clamp_min);
    f32("stt.frontend.top_db", hp.top_db);
    str("stt.frontend.normalize", hp.normalize);
    stages("stt.ecapa_tdnn.channels", hp.channels);
    stages("stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes);
    stages("stt.ecapa_tdnn.dilations", hp.dilations);
    u32("stt.ecapa_tdnn.res2net_scale", hp.res2net_scale);
    u32("stt.ecapa_tdnn.se_channels", hp.se_channels);
    u32("stt.ecapa_tdnn.attention_channels", hp.attention_channels);
    f32("stt.ecapa_tdnn.asp_eps", hp.asp_eps);
    u32("stt.ecapa_tdnn.embedding_dim", hp.embedding_dim);
    u32("stt.ecapa_tdnn.classifier_hidden", hp.classifier_hidden);
    f32("stt.ecapa_tdnn.classifier_leaky_slope", hp.classifier_leaky_slope);
    // Must precede validate, which would index empty stage vectors if a read had failed.
    if (st != VELORA_OK) return st;
    return validate(hp);
}

} // namespace ecapa_tdnn
} // namespace velora
