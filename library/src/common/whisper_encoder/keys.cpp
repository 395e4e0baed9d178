/*
 * Fills the encoder's size fields from the model file by walking a table that pairs each key
 * suffix with its destination field.
 */
#include "common/whisper_encoder/keys.h"

#include <cstdint>
#include <utility>

#include "metadata.h"

namespace velora {
namespace whisper_encoder {

velora_status read_encoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 EncoderHParams &e) {
    const std::pair<const char *, int32_t *> keys[] = {
        {"n_layers", &e.n_layers}, {"d_model", &e.d_model},           {"n_heads", &e.n_heads},
        {"ffn_dim", &e.ffn_dim},   {"num_mel_bins", &e.num_mel_bins}, {"max_source_positions", &e.max_source_positions},
    };
    // Stops at the first non-zero status; fields read before it keep their new values, so a failed
    // record is only partly filled.
    for (const auto &[name, field] : keys)
        if (velora_status st = read_required_u32_kv(ctx, (prefix + name).c_str(), caller, *field)) return st;
    return VELORA_OK;
}

} // namespace whisper_encoder
} // namespace velora
