// The keys of a SAN-M encoder and of the Kaldi filter-bank front end that feeds it, as the SAN-M
// families store them ("stt.<family>.encoder." and "stt.frontend."), their shared checks and the
// front end they describe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/audio/kaldi_fbank.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace sanm_encoder {

struct EncoderHParams {
    int32_t n_blocks = 0;  // including the first (projection) block
    int32_t tp_blocks = 0; // blocks of the second stack
    int32_t d_model = 0;
    int32_t d_input = 0; // width of one LFR frame
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0; // FSMN taps
    int32_t sanm_shift = 0;  // read; the FSMN padding is symmetric whatever it says
    std::string attention_type;
    bool normalize_before = true; // read; every block is pre-norm
};

struct FrontendHParams {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0; // read; the FFT is the power of two at or above the frame length
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f; // read; no dither is applied
    bool upscale_samples = true;
    bool snip_edges = true; // read; frames never run past the clip
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    bool apply_cmvn = false;
};

// "stt.<family>.encoder." keys in the record's order; the first reader failure is returned.
velora_status read_encoder_keys(const gguf_context *ctx, const char *family, EncoderHParams &hp);

// "stt.frontend." keys in the record's order; "stt.frontend.apply_cmvn" (default false) only when
// with_apply_cmvn is set.
velora_status read_frontend_keys(const gguf_context *ctx, const char *family, bool with_apply_cmvn,
                                 FrontendHParams &fe);

// The block geometry: at least two blocks (the projection block and one more), positive widths, an
// odd kernel and a width the heads divide. 4 after "<family>: ..." on the first refusal.
velora_status check_encoder(const char *family, const EncoderHParams &hp);

// d_input must be num_mels x lfr_m: 4 after "<family>: encoder d_input ..." otherwise.
velora_status check_input_width(const char *family, const EncoderHParams &hp, const FrontendHParams &fe);

// The front end the keys describe, its CMVN vectors (d_input values each, or none) included.
KaldiFbankParams frontend_params(const EncoderHParams &hp, const FrontendHParams &fe, bool apply_cmvn,
                                 std::vector<float> cmvn_shift, std::vector<float> cmvn_scale);

// Installs the front end, or refuses parameters it could not run (CMVN without its vectors, say) with
// "<family>: Kaldi filter-bank front end refused: <reason>" and 4.
velora_status install_frontend(const char *family, KaldiFbankParams params, std::optional<KaldiFbankFrontend> &out);

} // namespace sanm_encoder
} // namespace velora
