#include "common/moonshine_decoder/special_ids.h"

#include <string>

#include "metadata.h"

namespace velora {
namespace moonshine_decoder {

velora_status check_special_ids(const char *caller, const char *prefix, int32_t bos, int32_t eos, int32_t pad,
                                int32_t decoder_start, int32_t vocab_size) {
    if (bos < 0 || eos < 0 || pad < 0 || decoder_start < 0) return refuse_load(caller, "special token IDs must be set");
    // The start token indexes the embedding and the end token the logits: every special id must lie
    // inside the vocabulary.
    const struct {
        const char *name;
        int32_t id;
    } ids[] = {{".bos_token_id", bos},
               {".eos_token_id", eos},
               {".pad_token_id", pad},
               {".decoder_start_token_id", decoder_start}};
    for (const auto &t : ids)
        if (velora_status st = check_token_id(caller, (std::string(prefix) + t.name).c_str(), t.id, vocab_size))
            return st;
    return VELORA_OK;
}

} // namespace moonshine_decoder
} // namespace velora
