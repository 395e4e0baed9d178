// The building blocks of cache-aware streaming, usable on their own by any streaming pass over a
// session: the per-layer encoder caches, the streaming decoder carry, the chunk emitter (one chunk of
// mel frames through the cached encoder and the streaming RNN-T decoder) and the result rebuild.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// Creates the session's cache tensors on the model's primary backend once; later calls do nothing.
// VELORA_OK; VELORA_ERR_INVALID_ARGUMENT for degenerate sizes; VELORA_ERR_OUT_OF_MEMORY when the
// context or the buffer cannot be made.
velora_status init_streaming_caches(ParakeetSession &s, const ParakeetModel &m);

// Zeroes every cache tensor and the valid-cache count, D and C.
void zero_streaming_caches(ParakeetSession &s);

// The predictor carry zeroed, last token -1, frame offset 0, fresh.
void reset_streaming_decoder_state(ParakeetSession &s, const ParakeetModel &m);

// Cache-aware chunk geometry of the caches' right context R (integer rules of the model's streaming
// keys): first chunk sff + sub R new frames, later chunks sub (R + 1) new frames after e cached ones.
void set_chunk_geometry(ParakeetSession &s, const ParakeetModel &m);

// Encodes one chunk (mel-major: num_mels rows of m columns, the first m - n of them pre-encode
// cache) with the session's caches, hands the caches back and decodes the new encoder frames into
// the session's stream tokens. Speaker and background masks (mask_len values, one per encoder
// frame) are used only when both are given. VELORA_OK, or the failing step's status (VELORA_ERR_GGUF_LOAD,
// VELORA_ERR_OUT_OF_MEMORY, VELORA_ERR_BACKEND, VELORA_ERR_UNSUPPORTED_LANGUAGE or the
// decoder's); a failure leaves D, the frame offset and the decoder carry unchanged.
velora_status emit_streaming_chunk(ParakeetSession &s, const ParakeetModel &m, const std::vector<float> &chunk,
                                   int m_frames, int drop, int n_new, const float *spk_mask, const float *bg_mask,
                                   int mask_len);

// The session's result from its stream tokens: token entries and the full and raw text, timestamp
// kind token; buffered streams clamp token times to the received audio.
void rebuild_streaming_result_text(ParakeetSession &s, const ParakeetModel &m);

} // namespace parakeet
} // namespace velora
