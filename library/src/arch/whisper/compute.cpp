/*
 * Picks the decoder cache's element type: a nonzero session request wins, otherwise F32 query
 * weights give F32 and anything else gives F16.
 */
#include "arch/whisper/compute.h"

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"

namespace velora {
namespace whisper {

ggml_type kv_cache_type(const WhisperModel &m, const WhisperSession &s) {
    if (s.kv_type == 1) return GGML_TYPE_F32;
    if (s.kv_type == 2) return GGML_TYPE_F16;
    // Requests 1 and 2 are consumed above; other nonzero values are taken as ggml type numbers.
    if (s.kv_type != 0) return static_cast<ggml_type>(s.kv_type);
    const std::vector<WhisperDecBlock> &blocks = m.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

} // namespace whisper
} // namespace velora
