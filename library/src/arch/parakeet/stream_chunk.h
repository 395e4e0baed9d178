// The building blocks of cache-aware streaming, usable on their own by any streaming pass over a
// session: the per-layer encoder caches, the streaming decoder carry, the chunk emitter (one chunk of
// mel frames through the cached encoder and the streaming RNN-T decoder) and the result rebuild.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/hparams.h"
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

// Cache-aware chunking for a right context R, the streaming keys the file leaves out (0) taking their
// defaults: e = sub + 1, drop = (e - 1) / sub + 1, sff = sub.
struct CacheAwareChunking {
    int32_t first_new = 0;        // new mel frames of the first chunk: sff + sub R
    int32_t later_new = 0;        // new mel frames of later chunks: sub (R + 1)
    int32_t pre_encode_cache = 0; // e mel frames before a later chunk's new ones
    int32_t later_drop = 0;       // pre-encoded frames a later chunk drops
};
CacheAwareChunking cache_aware_chunking(const ParakeetHParams &hp, int32_t right);

// Cache-aware chunk geometry of the caches' right context R (integer rules of the model's streaming
// keys): first chunk sff + sub R new frames, later chunks sub (R + 1) new frames after e cached ones.
void set_chunk_geometry(ParakeetSession &s, const ParakeetModel &m);

// A chunk of n_mels rows and c + n columns out of a mel-major matrix of E columns whose first column
// is absolute frame `first`: columns [0, c) the pre-encode cache frames before absolute frame D, then
// the n frames from D; frames outside the matrix (or before frame 0) stay zero.
void assemble_chunk(const std::vector<float> &mel, int n_mels, int64_t E, int64_t first, int64_t D, int c, int n,
                    std::vector<float> &chunk);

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
// kind token; buffered streams clamp token times to the received audio. The result grows by the
// tokens decoded since the last call (the session's stream_kept_* report what stayed); a result
// that no longer matches the stream tokens is built again from the first token.
void rebuild_streaming_result_text(ParakeetSession &s, const ParakeetModel &m);

// The final result of a stream, as the offline run builds it: every end clamped to the received
// audio, words and one segment over the tokens, trimmed to the stream's timestamp kind.
void finish_streaming_result(ParakeetSession &s, const ParakeetModel &m);

} // namespace parakeet
} // namespace velora
