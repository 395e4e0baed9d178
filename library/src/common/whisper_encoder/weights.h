// The hyper-parameters and tensor handles of a whisper-style audio encoder (two convolutions, a
// position table, pre-norm transformer blocks, a final norm) and the binding of its tensors.
#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "velora.h"

namespace velora {
namespace catalog {
class Binder;
}
namespace whisper_encoder {

struct EncoderHParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0; // limit of the encoder frame count T_enc
    std::string activation;
};

// The pre-norm feed-forward part of a whisper-style block.
struct FeedForwardWeights {
    ggml_tensor *ffn_norm_w = nullptr;
    ggml_tensor *ffn_norm_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr;
    ggml_tensor *fc2_b = nullptr;
};

// Binds "<part>.blocks.<layer>.norm_ffn.weight" and ".bias" ({D}), ".ffn.fc1.weight" ({D, F}) and
// ".bias" ({F}), ".ffn.fc2.weight" ({F, D}) and ".bias" ({D}), in that order.
void bind_feed_forward(catalog::Binder &b, const char *part, int layer, int64_t D, int64_t F, FeedForwardWeights &k);

struct EncoderBlock : FeedForwardWeights {
    ggml_tensor *attn_norm_w = nullptr;
    ggml_tensor *attn_norm_b = nullptr;
    ggml_tensor *attn_q_w = nullptr;
    ggml_tensor *attn_q_b = nullptr;
    ggml_tensor *attn_k_w = nullptr; // no key bias
    ggml_tensor *attn_v_w = nullptr;
    ggml_tensor *attn_v_b = nullptr;
    ggml_tensor *attn_out_w = nullptr;
    ggml_tensor *attn_out_b = nullptr;
};

// Non-owning: the tensors live in the model's weight context.
struct EncoderWeights {
    ggml_tensor *mel_filterbank = nullptr; // (n_fft/2+1, mels)
    ggml_tensor *window = nullptr;         // (n_fft)
    ggml_tensor *conv0_w = nullptr;        // (3, mels, D)
    ggml_tensor *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr; // (3, D, D)
    ggml_tensor *conv1_b = nullptr;
    ggml_tensor *enc_pos_emb = nullptr; // (D, max_source_positions)
    ggml_tensor *enc_final_norm_w = nullptr;
    ggml_tensor *enc_final_norm_b = nullptr;
    std::vector<EncoderBlock> enc_blocks;
};

// What differs between the families that carry this encoder: the name their lines open with, the
// key their layer count comes from and the prefix of the final norm's two tensors.
struct EncoderNames {
    const char *caller = "whisper";
    const char *layers_key = "stt.whisper.encoder.n_layers";
    const char *final_norm = "enc.final_norm"; // "<final_norm>.weight", "<final_norm>.bias"
    bool frontend_tables = true; // false: the family reads the filterbank and window itself (they may be absent)
};

// The front-end tables (when the names hold them) and the encoder rows, shaped from the hyper-parameters and the front
// end's n_fft; VELORA_ERR_INVALID_ARGUMENT for a NULL context, VELORA_ERR_GGUF_LOAD at the first tensor refused.
velora_status bind_encoder_weights(ggml_context *ctx, const EncoderHParams &hp, int32_t n_fft,
                                   const EncoderNames &names, EncoderWeights &w);

} // namespace whisper_encoder
} // namespace velora
