// Multitalker decoding of a parakeet model that embeds a sortformer diarizer: the diarizer's
// speaker probabilities over the clip, one recognition pass per active speaker (the mel gated to the
// speaker, or the speaker's activity injected into the encoder's speaker kernels), and the merged
// result with speaker labels and speaker segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/hparams.h"
#include "arch/sortformer/stream_params.h"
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

// Masked gating of a bin-major mel (n_mels rows of n_frames) for the pass's speaker.
void gate_mel(std::vector<float> &mel, int n_mels, int n_frames, int sub, const MultitalkerPass &p);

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

// Removes what the timestamp kind does not report (3 word, 2 segment, 0 none; 4 keeps everything).
void trim_to_timestamp_kind(velora_session::ResultSet &r, int32_t kind);

} // namespace parakeet
} // namespace velora
