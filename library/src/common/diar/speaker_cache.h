// The memories of a streaming diarizer: the FIFO of recent frames, the running silence mean and the
// speaker cache with its score-based compression, as the sortformer core keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace velora {
namespace diar {

// The stream geometry and the compression constants; FIFO and cache sizes count encoder frames.
struct SpeakerCacheParams {
    int32_t chunk_len = 188; // new encoder frames per chunk
    int32_t lc = 1;          // left context, encoder frames
    int32_t rc = 1;          // right context, encoder frames
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188; // least frames moved from the FIFO to the cache at once
    int32_t silence_slots_per_speaker = 3;
    float silence_sum_threshold = 0.2f;
    float score_prob_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int32_t disabled_index = 99999;
    int32_t first_chunk_mel_frames = 0; // > 0: cache-aligned chunking (parakeet multitalker)
    int32_t mel_cache_frames = 0;
    int32_t drop_pre_encoded = 0;
};

// E = encoder width, S = speaker slots.
struct SpeakerCacheState {
    std::vector<float> spkcache;       // spkcache_frames rows of E pre-encode outputs (not scaled)
    std::vector<float> spkcache_preds; // rows of S, meaningful while spkcache_preds_valid
    int32_t spkcache_frames = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo; // fifo_frames rows of E
    std::vector<float> fifo_preds;
    int32_t fifo_frames = 0;
    std::vector<float> mean_silence_emb; // E values: the mean of the frames judged silent on leaving the FIFO
    int64_t silence_frames = 0;
    std::vector<float> pending_preds; // output rows not yet handed out
    int32_t emitted_frames = 0;
    int32_t compress_count = 0;
};

// The order of a top-k selection: is candidate a (score sa) ranked before candidate b (score sb)?
using TopkBefore = bool (*)(float sa, int64_t a, float sb, int64_t b);

// Higher score first, equal scores to the lower index (the sortformer order).
bool higher_score_then_lower_index(float sa, int64_t a, float sb, int64_t b);

// State update after one chunk: T = total rows of `preds` (cache, FIFO, chunk), the chunk's T_c
// embedding rows with lc / rc context rows at its ends.
void streaming_update_sync(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                           const float *chunk_emb, int32_t chunk_frames, const float *preds, int32_t total_frames,
                           int32_t lc_frames, int32_t rc_frames, TopkBefore before = higher_score_then_lower_index);

// The per-speaker quota of a compression and the counts derived from it.
struct CompressionCounts {
    int32_t quota = 0;        // spkcache_len / speakers - silence slots
    int32_t strong = 0;       // frames boosted twice
    int32_t weak = 0;         // frames boosted once
    int32_t positive_min = 0; // positive scores that switch on the removal of non-positive ones
};
CompressionCounts compression_counts(const SpeakerCacheParams &p, int32_t n_spk);

// Shrinks an overfull speaker cache to spkcache_len rows by the per-speaker frame scores, every top-k
// selection in the order `before`.
void compress_spkcache(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                       TopkBefore before = higher_score_then_lower_index);

// For each speaker, the min(k, n_frames) frames first in the order `before` (by default of highest
// score, ties to the lower frame) get scale x ln 2 added; -inf stays. Scores are frame-major (n_frames
// rows of n_spk).
void boost_topk_scores(std::vector<float> &scores, int32_t n_frames, int32_t n_spk, int32_t k, float scale,
                       TopkBefore before = higher_score_then_lower_index);

// A top-k selection: the indices of k of the values (k at most their count), in the selection's own
// order; which of several equal values are picked is the selection's.
using TopkSelect = std::vector<int64_t> (*)(const std::vector<double> &values, int64_t k);

// Where a diarizer's compression differs from the sortformer's; the defaults are the sortformer's.
struct CompressionRules {
    // Every top-k (the boosts and the final pick) by this selection over double copies of the
    // scores; NULL: a partial sort in the order `before`.
    TopkSelect select = nullptr;
    // Scores summed in single precision, the speakers' terms in four partial sums (speaker index mod
    // 4, combined ((s0 + s1) + s2) + s3); otherwise in double precision.
    bool single_precision_scores = false;
    // The boost and removal counts floored from single-precision products (else double).
    bool single_precision_counts = false;
    // A fixed silence embedding for disabled picks; the running silence mean is then neither kept nor
    // used. NULL: the running mean.
    const std::vector<float> *silence_emb = nullptr;
    // The disabled placeholder raised above every flattened candidate index when the parameters'
    // value is not.
    bool placeholder_above_indices = false;
    // Frame recorded for a disabled pick (the dump shows it).
    int32_t disabled_frame = -1;
    // The dump switch and the name of the picks' dump ("compress.%03d.<name>").
    const char *dump_switch = "VELORA_SORTFORMER_COMPRESS_DUMP";
    const char *dump_frames_name = "frame_idx";
    // Called with the compression number and the picks before the gather; may replace their frames
    // and disabled flags (a frame outside the cache is then treated as disabled).
    std::function<void(int32_t compression, std::vector<int32_t> &frames, std::vector<bool> &disabled)> override_picks;
};

// The same update, compression and boost under a family's rules.
void streaming_update_sync(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                           const float *chunk_emb, int32_t chunk_frames, const float *preds, int32_t total_frames,
                           int32_t lc_frames, int32_t rc_frames, const CompressionRules &rules);
CompressionCounts compression_counts(const SpeakerCacheParams &p, int32_t n_spk, const CompressionRules &rules);
void compress_spkcache(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                       const CompressionRules &rules);
void boost_topk_scores(std::vector<float> &scores, int32_t n_frames, int32_t n_spk, int32_t k, float scale,
                       TopkSelect select);

} // namespace diar
} // namespace velora
