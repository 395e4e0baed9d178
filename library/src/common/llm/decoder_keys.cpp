/*
 * Reads a decoder's six size keys in a fixed order through a table of key names and destination
 * pointers.
 */
#include "common/llm/decoder_keys.h"

#include "metadata.h"

namespace velora {
namespace llm {

velora_status read_decoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 const DecoderSizeFields &out) {
    const std::pair<const char *, int32_t *> keys[] = {
        {"n_layers", out.n_layers}, {"hidden_size", out.hidden},    {"intermediate_size", out.intermediate},
        {"n_heads", out.n_heads},   {"n_kv_heads", out.n_kv_heads}, {"head_dim", out.head_dim},
    };
    // The key is prefix plus name with nothing between, so the prefix must bring its own trailing
    // dot. Sizes read before a failing entry stay written.
    for (const auto &[name, field] : keys) {
        if (field == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
        if (velora_status st = read_required_u32_kv(ctx, (prefix + name).c_str(), caller, *field)) return st;
    }
    return VELORA_OK;
}

velora_status read_decoder_sizes(const gguf_context *ctx, const std::string &prefix, const char *caller,
                                 DecoderSizes &out) {
    return read_decoder_sizes(
        ctx, prefix, caller,
        {&out.n_layers, &out.hidden, &out.intermediate, &out.n_heads, &out.n_kv_heads, &out.head_dim});
}

} // namespace llm
} // namespace velora
