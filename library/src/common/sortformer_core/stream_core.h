// The sortformer diarization core: log-mel frames consumed chunk by chunk, each chunk's encoder
// input run with a speaker cache and a FIFO of recent frames through the encoder, the transformer
// and the speaker head, and the two memories updated so that speaker identity carries across chunks.
#pragma once

#include <cstdint>
#include <vector>

#include "common/fastconformer/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/sortformer_core/catalog.h"
#include "common/sortformer_core/hparams.h"
#include "common/sortformer_core/stream_params.h"
#include "ggml-backend.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace sortformer {

// The mel frames offered to one call of the core.
struct DiarMelView {
    const float *data = nullptr;
    int32_t n_mels = 0;
    int64_t first_frame = 0;  // absolute index of the first frame held
    int64_t end_frame = 0;    // absolute index one past the last frame held
    bool frame_major = false; // rows of n_mels values per frame; else one row per mel bin
};

using SortformerStreamState = diar::SpeakerCacheState;

struct DiarStreamScratch {
    DiarStreamScratch() = default;
    DiarStreamScratch(const DiarStreamScratch &) = delete;
    DiarStreamScratch &operator=(const DiarStreamScratch &) = delete;
    ~DiarStreamScratch();

    // Empties the memories, sizes the silence mean to `width` zeros (none when 0) and rewinds.
    void reset(int32_t width);

    ggml_context *ctx = nullptr; // graph context of the current chunk
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    SortformerStreamState state;
    int64_t mel_pos = 0; // absolute mel frame where the next chunk's new frames begin
    int32_t chunk_index = 0;
    std::vector<float> chunk_mel; // bin-major
    std::vector<float> chunk_emb; // rows of E
    std::vector<float> concat;
    std::vector<float> preds; // rows of S
};

// The mel window of one chunk and what it contributes.
struct ChunkWindow {
    int64_t start = 0; // mel frames [start, stop)
    int64_t stop = 0;
    int64_t next_pos = 0;
    int32_t lc_frames = 0; // left and right context in encoder frames
    int32_t rc_frames = 0;
    bool drop_pre_encoded = false; // cache-aligned later chunk
};

// The next chunk at `pos`: false when none can be processed yet (open end, end == -1) or the input is
// used up (known end).
bool next_chunk_window(const SortformerStreamParams &p, int32_t sub, int64_t pos, int32_t chunk_index, int64_t end,
                       int64_t view_end, ChunkWindow &out);

// Processes every chunk the view allows, starting at the scratch's mel_pos. `end` is the absolute mel
// frame count of the whole input, or -1 while more may come. VELORA_OK when no further chunk can be
// processed; VELORA_ERR_INVALID_ARGUMENT for bad arguments or a window outside the view; the graph
// build, allocation and compute failures; VELORA_ERR_ABORTED through `core`'s abort callback.
velora_status diar_stream_advance(DiarStreamScratch &scratch, const SortformerHParams &hp,
                                  const fastconformer::EncoderHParams &enc, const fastconformer::EncoderWeights &enc_w,
                                  const SortformerWeights &w, const char *backend_name, ggml_backend_sched_t sched,
                                  int32_t n_threads, const SortformerStreamParams &params, const DiarMelView &view,
                                  int64_t end, SessionCore *core);

// The whole-input entry: resets the scratch and runs the core over a bin-major mel of n_frames; the
// rows are in the state's pending_preds.
velora_status run_diar_streaming_core(DiarStreamScratch &scratch, const SortformerHParams &hp,
                                      const fastconformer::EncoderHParams &enc,
                                      const fastconformer::EncoderWeights &enc_w, const SortformerWeights &w,
                                      const char *backend_name, ggml_backend_sched_t sched, int32_t n_threads,
                                      const SortformerStreamParams &params, const float *mel, int32_t n_mels,
                                      int32_t n_frames, SessionCore *core);

using diar::boost_topk_scores;
using diar::compress_spkcache;
using diar::compression_counts;
using diar::CompressionCounts;
using diar::streaming_update_sync;

} // namespace sortformer
} // namespace velora
