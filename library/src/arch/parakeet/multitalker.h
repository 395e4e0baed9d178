// Multitalker decoding of a parakeet model that embeds a sortformer diarizer: the diarizer's
// speaker probabilities over the clip, one recognition pass per active speaker (the mel gated to the
// speaker, or the speaker's activity injected into the encoder's speaker kernels), and the merged
// result with speaker labels and speaker segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/result.h"
#include "common/sortformer_core/stream_params.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

// Steers one one-shot pass to one speaker.
struct MultitalkerPass {
    bool inject = true; // speaker-kernel injection; false: masked mel gating
    float threshold = 0.5f;
    float fill = -16.6355f;           // written into mel cells that hold exactly 0.0
    std::vector<float> speaker_probs; // per diarizer frame
    std::vector<float> background;    // per diarizer frame: 1 where another active speaker is above 0.5
    std::vector<int32_t> kept_frames; // injection only: the diarizer frames decoded
};

// Front-end, encode and decode microseconds summed over the passes.
struct PassTimes {
    int64_t frontend = 0;
    int64_t encode = 0;
    int64_t decode = 0;
};

struct SpeakerDecode {
    int32_t speaker = 0; // 0-based column of the probabilities
    std::vector<velora_session::TokenEntry> tokens;
    std::vector<velora_session::WordEntry> words;
    std::vector<velora_session::SegmentEntry> segments;
    std::string full_text;
    std::string raw_text;
};

// The run hook's route for diarize ON on a model with a diarizer; the result was cleared.
velora_status run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                              const velora_run_params *params);

// How the diarizer walks the clip: the parakeet encoder's cache-aware chunking (chunk R + 1 frames,
// no context, cache-aligned windows) for a chunked_limited model with a right context of 0 or more;
// every other model keeps the diarizer's own streaming defaults. `chunk` receives the chunk length
// in diarizer frames that the kept frames of an injection pass are grouped by. The streaming
// constants the file leaves out take the cache-aware stream's defaults.
sortformer::SortformerStreamParams multitalker_diar_params(const sortformer::SortformerStreamParams &model_params,
                                                           const ParakeetHParams &hp, int32_t &chunk);

// Whether the passes can stream (VELORA_MULTITALKER_OFFLINE unset): a chunked_limited model with a
// right context of 0 or more and an RNN-T head, the models parakeet's cache-aware stream serves.
// Every other model keeps the offline passes.
bool streaming_passes_serve(const ParakeetHParams &hp);

// The per-speaker passes as cache-aware streams over the clip (probs: rows x n_spk, row-major;
// active: the active speakers in ascending order). Each active speaker keeps caches and a decoder
// state of its own, swapped into the session for its chunks, so the session's own stream state is
// the same afterwards. A speaker takes part in a chunk only when it or the chunk before is active;
// without tokens it gets no decode. VELORA_OK, or the status of the first failing step.
velora_status run_streaming_passes(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                                   const velora_run_params *params, const std::vector<float> &probs, int rows,
                                   int n_spk, const std::vector<int> &active, bool inject,
                                   std::vector<SpeakerDecode> &out, PassTimes &times);

// One chunk of a streaming pass over the clip's mel frames.
struct PassChunk {
    int32_t start = 0;   // first new mel frame
    int32_t n_new = 0;   // new mel frames
    int32_t n_cache = 0; // pre-encode cache frames before `start` (0 for the first chunk)
    int32_t drop = 0;    // pre-encoded frames dropped (0 for the first chunk)
};

// The chunks of a streaming pass over n_frames mel frames: the first chunk's new frames, then later
// chunks of new frames after their pre-encode cache, the last one cut at the clip's end.
std::vector<PassChunk> streaming_pass_chunks(const ParakeetHParams &hp, int n_frames);

// Rows where another active speaker than `speaker` is above 0.5 (1.0; else 0.0).
std::vector<float> background_of(const std::vector<float> &probs, int rows, int n_spk, int speaker,
                                 const std::vector<int> &active);

// Whether `speaker` is above 0.5 on some row of [from, to) (clamped to the rows).
bool speaker_active_in(const std::vector<float> &probs, int rows, int n_spk, int speaker, int from, int to);

// Masked gating of a bin-major mel (n_mels rows of n_frames) for the pass's speaker.
void gate_mel(std::vector<float> &mel, int n_mels, int n_frames, int sub, const MultitalkerPass &p);

// Masked gating of one streaming chunk (n_mels rows of n_frames): column j >= n_cache belongs to
// diarizer row first_row + (j - n_cache) / sub; the pre-encode cache columns count as outside.
void gate_chunk_mel(std::vector<float> &chunk, int n_mels, int n_frames, int n_cache, int first_row, int sub,
                    const MultitalkerPass &p);

// Speaker-kernel masks of streaming chunk u (S diarizer rows per chunk): the speaker's probabilities
// and its background from row u S, min(rows - u S, S) values, both empty past the rows. With
// `ref_bg_compat` the background is rebuilt from the chunk: with k the active speakers above 0.5 in
// the chunk or the one before, the rows where a column i < k other than the speaker is above 0.5.
void chunk_injection_masks(const std::vector<float> &probs, int rows, int n_spk, const std::vector<int> &active,
                           int speaker, const std::vector<float> &background, int u, int S, bool ref_bg_compat,
                           std::vector<float> &spk, std::vector<float> &bg);

// The diarizer frames an injection pass decodes for `speaker` (chunks of `chunk` frames in which
// the speaker or the chunk before is active); empty when the speaker is silent in every chunk.
std::vector<int32_t> kept_frames_for(const std::vector<float> &probs, int rows, int n_spk, int speaker, int chunk);

// A per-frame mask of T values for the encoder: `fill` by default, the list right-aligned when
// shorter than T, else its last T values; with kept frames, the value at each kept frame.
std::vector<float> frame_mask(const std::vector<float> &list, float fill, int T, const std::vector<int32_t> &kept);

// Times of a decode over kept frames mapped back onto the clip.
void map_kept_times(SpeakerDecode &d, const std::vector<int32_t> &kept, double frame_ms);

// One result from the speakers' decodes: segments in order of their start (equal starts keep the
// decodes' order), tokens and words re-indexed, speaker = column + 1, texts joined.
void merge_speaker_decodes(const std::vector<SpeakerDecode> &decodes, velora_session::ResultSet &out);

} // namespace parakeet
} // namespace velora
