/*
 * Moves the new frames of each chunk through a FIFO into a speaker cache and, when the cache
 * exceeds its length, rebuilds it at exactly that length from the best frames of each speaker. The
 * public overloads end in update_with and compress_with and differ in how they rank scores and
 * which rules they pass. Predictions arrive as cache rows, FIFO rows and chunk rows in that order,
 * and are located by the row counts in the state, so those counts must not change between the
 * model run and the update.
 */
#include "common/diar/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "debug_dump.h"
#include "env.h"

namespace velora {
namespace diar {
namespace {

constexpr float k_ln2 = 0.69314718055994530942f;
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

size_t rows(int64_t n, int32_t width) { return static_cast<size_t>(n) * static_cast<size_t>(width); }

// src must not point into dst, since the insert may reallocate it.
void append_rows(std::vector<float> &dst, const float *src, int64_t first, int64_t count, int32_t width) {
    if (count <= 0 || width <= 0) return;
    dst.insert(dst.end(), src + rows(first, width), src + rows(first + count, width));
}

void dump_compression(const SpeakerCacheState &st, const std::vector<float> &input_preds, int32_t n_in,
                      const std::vector<int32_t> &frames, const std::vector<bool> &disabled, int32_t n_spk,
                      const CompressionRules &rules) {
    if (!debug::enabled() || env::str(rules.dump_switch) == nullptr) return;
    char name[64];
    const int64_t n_out = static_cast<int64_t>(frames.size());
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compress_count);
    const int64_t in_shape[2] = {n_in, n_spk};
    debug::dump_host_f32(name, input_preds.data(), static_cast<int64_t>(input_preds.size()), in_shape, 2, "compress");
    std::vector<float> f(frames.begin(), frames.end()), d(disabled.size());
    for (size_t i = 0; i < disabled.size(); ++i)
        d[i] = disabled[i] ? 1.0f : 0.0f;
    std::snprintf(name, sizeof name, "compress.%03d.%s", st.compress_count, rules.dump_frames_name);
    debug::dump_host_f32(name, f.data(), n_out, &n_out, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compress_count);
    debug::dump_host_f32(name, d.data(), n_out, &n_out, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compress_count);
    const int64_t out_shape[2] = {n_out, n_spk};
    debug::dump_host_f32(name, st.spkcache_preds.data(), static_cast<int64_t>(st.spkcache_preds.size()), out_shape, 2,
                         "compress");
}

// Frames judged silent on leaving the FIFO (the first n) update the running silence mean.
void update_silence_mean(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t S, int32_t width, int32_t n) {
    std::vector<float> silent_sum(static_cast<size_t>(width), 0.0f);
    int64_t k = 0;
    for (int32_t t = 0; t < n; ++t) {
        float sum = 0.0f;
        for (int32_t j = 0; j < S; ++j)
            sum += st.fifo_preds[rows(t, S) + j];
        // Written as a negated comparison so that a NaN sum counts as not silent and stays out of
        // the mean.
        if (!(sum < p.silence_sum_threshold)) continue;
        ++k;
        for (int32_t i = 0; i < width; ++i)
            silent_sum[static_cast<size_t>(i)] += st.fifo[rows(t, width) + i];
    }
    // When the stored mean has another width, neither the mean nor the frame count changes, which
    // keeps the two consistent.
    if (k > 0 && st.mean_silence_emb.size() == static_cast<size_t>(width)) {
        const int64_t m = st.silence_frames;
        for (int32_t i = 0; i < width; ++i) {
            float &mean = st.mean_silence_emb[static_cast<size_t>(i)];
            // Weights the old mean by the frames behind it: a mean of 2 over 3 frames and one new
            // silent frame of 6 give (6 + 2 x 3) / 4 = 3.
            mean = (silent_sum[static_cast<size_t>(i)] + mean * static_cast<float>(m)) /
                   static_cast<float>(std::max<int64_t>(m + k, 1));
        }
        st.silence_frames = m + k;
    }
}

} // namespace

// The index decides ties, so two different candidates never rank equal and the partial sorts give
// the same picks on each run.
bool higher_score_then_lower_index(float sa, int64_t a, float sb, int64_t b) { return sa > sb || (sa == sb && a < b); }

void boost_topk_scores(std::vector<float> &scores, int32_t n_frames, int32_t n_spk, int32_t k, float scale,
                       TopkBefore before) {
    if (k <= 0 || n_frames <= 0) return;
    const int32_t top = std::min(k, n_frames);
    std::vector<int32_t> order(static_cast<size_t>(n_frames));
    for (int32_t j = 0; j < n_spk; ++j) {
        // The previous speaker's sort left the indices shuffled; each speaker starts again from
        // frame order.
        std::iota(order.begin(), order.end(), 0);
        auto score = [&](int32_t t) { return scores[static_cast<size_t>(t) * n_spk + j]; };
        std::partial_sort(order.begin(), order.begin() + top, order.end(),
                          [&](int32_t a, int32_t b) { return before(score(a), a, score(b), b); });
        for (int32_t i = 0; i < top; ++i) {
            float &v = scores[static_cast<size_t>(order[static_cast<size_t>(i)]) * n_spk + j];
            if (v != k_neg_inf) v += scale * k_ln2;
        }
    }
}

void boost_topk_scores(std::vector<float> &scores, int32_t n_frames, int32_t n_spk, int32_t k, float scale,
                       TopkSelect select) {
    if (select == nullptr) {
        boost_topk_scores(scores, n_frames, n_spk, k, scale, higher_score_then_lower_index);
        return;
    }
    if (k <= 0 || n_frames <= 0) return;
    const int64_t top = std::min(k, n_frames);
    const float boost = scale * k_ln2;
    std::vector<double> column(static_cast<size_t>(n_frames));
    for (int32_t j = 0; j < n_spk; ++j) {
        // Copies one speaker's scores out of the frame-major array, so the indices that select
        // returns are frame numbers.
        for (int32_t t = 0; t < n_frames; ++t)
            column[static_cast<size_t>(t)] = scores[rows(t, n_spk) + j];
        for (int64_t t : select(column, top)) {
            float &v = scores[rows(t, n_spk) + j];
            if (v != k_neg_inf) v += boost;
        }
    }
}

CompressionCounts compression_counts(const SpeakerCacheParams &p, int32_t n_spk) {
    return compression_counts(p, n_spk, CompressionRules{});
}

CompressionCounts compression_counts(const SpeakerCacheParams &p, int32_t n_spk, const CompressionRules &rules) {
    CompressionCounts c;
    // Integer division, then the silence slots come off: a cache of 188, 4 speakers and 3 slots
    // give 47 - 3 = 44. With the default shares that makes strong 33, weak 66 and positive_min 22.
    c.quota = (n_spk > 0 ? p.spkcache_len / n_spk : 0) - p.silence_slots_per_speaker;
    // Floors toward minus infinity: a negative quota gives negative counts, which boost nothing.
    const auto share = [&](float f) {
        // A float product can round to the other side of a whole number than the double one, so
        // the floor may differ by one between the two modes.
        if (rules.single_precision_counts) return static_cast<int32_t>(std::floor(f * static_cast<float>(c.quota)));
        return static_cast<int32_t>(std::floor(static_cast<double>(f) * c.quota));
    };
    c.strong = share(p.strong_boost_share);
    c.weak = share(p.weak_boost_share);
    c.positive_min = share(p.min_positive_share);
    return c;
}

namespace {

// Per-frame, per-speaker scores, frame-major; -inf where the speaker is not above 0.5.
std::vector<float> frame_scores(const SpeakerCacheState &st, int32_t N, int32_t S, float c, bool single) {
    std::vector<float> scores(rows(N, S));
    std::vector<float> l1(static_cast<size_t>(std::max(S, 0)));
    for (int32_t t = 0; t < N; ++t) {
        // Apart from the floor c, the score is ln(2 x p_j x the product of (1 - p_k) over the
        // other speakers), so it is positive when speaker j probably speaks alone. With two
        // speakers and a floor of 0.25, predictions 0.9 and 0.1 score about 0.48 for the first,
        // while 0.9 and 0.9 score about -0.80 for both.
        const float *pr = st.spkcache_preds.data() + rows(t, S);
        if (single) {
            float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int32_t j = 0; j < S; ++j) {
                l1[static_cast<size_t>(j)] = std::log(std::max(1.0f - pr[j], c));
                part[j % 4] += l1[static_cast<size_t>(j)];
            }
            // Float addition is not associative: another grouping changes the last bits of the
            // scores and with them possibly the picks.
            const float sum = ((part[0] + part[1]) + part[2]) + part[3];
            for (int32_t j = 0; j < S; ++j) {
                const float sc = (sum + (std::log(std::max(pr[j], c)) - l1[static_cast<size_t>(j)])) + k_ln2;
                scores[rows(t, S) + j] = pr[j] > 0.5f ? sc : k_neg_inf;
            }
            continue;
        }
        double none = 0.0;
        for (int32_t j = 0; j < S; ++j)
            none += std::log(std::max(1.0f - pr[j], c));
        for (int32_t j = 0; j < S; ++j) {
            // The logarithms are still taken in float; only the sums run in double.
            const double sc = none + std::log(std::max(pr[j], c)) - std::log(std::max(1.0f - pr[j], c)) + k_ln2;
            scores[rows(t, S) + j] = pr[j] > 0.5f ? static_cast<float>(sc) : k_neg_inf;
        }
    }
    return scores;
}

// The first `selected` of the speaker-major candidates (n per speaker, N frames then silence slots).
std::vector<int64_t> pick_candidates(const std::vector<float> &scores, int32_t N, int32_t n, int32_t S,
                                     int64_t selected, TopkBefore before, TopkSelect select) {
    const int64_t n_candidates = static_cast<int64_t>(n) * S;
    auto score_of = [&](int64_t i) {
        // Candidate i is speaker i / n at position i % n. With 200 frames and 3 slots n is 203, so
        // candidate 410 is speaker 2, frame 4. Positions from N on are silence slots, whose
        // infinite score puts them ahead of the frames.
        const int32_t j = static_cast<int32_t>(i / n), t = static_cast<int32_t>(i % n);
        return t < N ? scores[rows(t, S) + j] : std::numeric_limits<float>::infinity();
    };
    if (select != nullptr) {
        std::vector<double> values(static_cast<size_t>(n_candidates));
        for (int64_t i = 0; i < n_candidates; ++i)
            values[static_cast<size_t>(i)] = score_of(i);
        return select(values, selected);
    }
    std::vector<int64_t> order(static_cast<size_t>(n_candidates));
    std::iota(order.begin(), order.end(), 0);
    // Needs selected between 0 and n_candidates; the caller's minimum provides the upper bound.
    std::partial_sort(order.begin(), order.begin() + selected, order.end(),
                      [&](int64_t a, int64_t b) { return before(score_of(a), a, score_of(b), b); });
    order.resize(static_cast<size_t>(selected));
    return order;
}

void compress_with(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width, TopkBefore before,
                   const CompressionRules &rules) {
    const int32_t N = st.spkcache_frames, L = p.spkcache_len, s = p.silence_slots_per_speaker;
    const int32_t S = n_spk;
    const CompressionCounts counts = compression_counts(p, S, rules);
    const int32_t strong = counts.strong, weak = counts.weak, positive_min = counts.positive_min;

    std::vector<float> scores = frame_scores(st, N, S, p.score_prob_floor, rules.single_precision_scores);
    for (int32_t j = 0; j < S; ++j) {
        int32_t positive = 0;
        for (int32_t t = 0; t < N; ++t)
            positive += scores[rows(t, S) + j] > 0.0f ? 1 : 0;
        // A speaker with too few positive frames keeps the non-positive ones too, as dropping them
        // would leave hardly any frames to pick. A count of zero or below lets every speaker
        // through to the removal.
        if (positive < positive_min) continue;
        for (int32_t t = 0; t < N; ++t) {
            float &v = scores[rows(t, S) + j];
            if (st.spkcache_preds[rows(t, S) + j] > 0.5f && v <= 0.0f) v = k_neg_inf;
        }
    }
    // Rows from L on were appended behind the rows kept by the last compression, so they are the
    // newest. The bonus comes after the removal, which compares with 0, and before the boosts, so
    // that it counts in their ranking.
    if (p.recent_frame_bonus > 0.0f && L < N && S > 0)
        for (size_t i = rows(L, S); i < scores.size(); ++i)
            if (scores[i] != k_neg_inf) scores[i] += p.recent_frame_bonus;
    if (rules.select != nullptr) {
        // The weak pass ranks scores already raised by the strong one, so its picks include the
        // strong ones when weak is at least as large. With 33 and 66, a speaker's best 33 usable
        // frames gain 3 ln 2 in all and the next 33 gain ln 2.
        boost_topk_scores(scores, N, S, strong, 2.0f, rules.select);
        boost_topk_scores(scores, N, S, weak, 1.0f, rules.select);
    } else {
        boost_topk_scores(scores, N, S, strong, 2.0f, before);
        boost_topk_scores(scores, N, S, weak, 1.0f, before);
    }

    // Silence slots after every speaker's frames, then the selection over speaker-major indices.
    const int32_t n = (s >= 1 && S > 0) ? N + s : N;
    const int64_t n_candidates = static_cast<int64_t>(n) * S;
    // With fewer candidates than L, the remaining entries keep the placeholder and become silence
    // rows.
    const int64_t selected = std::min<int64_t>(L, n_candidates);
    const std::vector<int64_t> top = pick_candidates(scores, N, n, S, selected, before, rules.select);
    // The placeholder has to differ from each candidate index and sort after them, or a real pick
    // would be taken for a disabled one.
    int64_t placeholder = p.disabled_index;
    if (rules.placeholder_above_indices) placeholder = std::max(placeholder, n_candidates);
    std::vector<int64_t> entries(static_cast<size_t>(std::max(L, 0)), placeholder);
    for (size_t i = 0; i < top.size() && i < entries.size(); ++i) {
        const int64_t c = top[i];
        // A pick scored -inf was taken only for want of better ones; it stays a placeholder.
        const float v = (c % n) < N ? scores[rows(c % n, S) + c / n] : std::numeric_limits<float>::infinity();
        if (v != k_neg_inf) entries[i] = c;
    }
    // Speaker-major indices sort by speaker and then by time, with placeholders last. A frame
    // picked for two speakers appears twice.
    std::sort(entries.begin(), entries.end());

    std::vector<int32_t> frames(entries.size(), rules.disabled_frame);
    std::vector<bool> disabled(entries.size(), true);
    for (size_t e = 0; e < entries.size(); ++e) {
        const int64_t i = entries[e];
        const int32_t t = n > 0 ? static_cast<int32_t>(i % n) : 0;
        // The placeholder is compared by value because its remainder can look like a real frame:
        // 99999 % 203 is 123. Silence slots have t >= N and stay disabled as well.
        if (i == placeholder || t >= N) continue;
        frames[e] = t;
        disabled[e] = false;
    }
    if (rules.override_picks) {
        // The callback must leave both vectors at their length, since the gather below indexes
        // them by entry.
        rules.override_picks(st.compress_count, frames, disabled);
        // Frames outside the cache cannot be gathered: they become disabled.
        for (size_t e = 0; e < frames.size(); ++e)
            if (frames[e] < 0 || frames[e] >= N) disabled[e] = true;
    }

    const std::vector<float> &silence = rules.silence_emb != nullptr ? *rules.silence_emb : st.mean_silence_emb;
    // Gathers into new buffers, because writing in place could overwrite rows that later picks
    // still read. Disabled rows keep predictions of 0, so the next compression scores them -inf.
    std::vector<float> cache(rows(L, width)), preds(rows(L, S), 0.0f);
    for (size_t e = 0; e < entries.size(); ++e) {
        float *row = cache.data() + rows(static_cast<int64_t>(e), width);
        if (disabled[e]) {
            // A silence embedding shorter than width leaves the rest of the row at 0.
            std::copy_n(silence.begin(), std::min<size_t>(silence.size(), width), row);
            continue;
        }
        const int32_t t = frames[e];
        std::copy_n(st.spkcache.begin() + static_cast<std::ptrdiff_t>(rows(t, width)), width, row);
        std::copy_n(st.spkcache_preds.begin() + static_cast<std::ptrdiff_t>(rows(t, S)), S,
                    preds.begin() + static_cast<std::ptrdiff_t>(rows(static_cast<int64_t>(e), S)));
    }
    // Copied before the move below replaces the predictions, and only when a dump may need them.
    const std::vector<float> input_preds = debug::enabled() ? st.spkcache_preds : std::vector<float>{};
    st.spkcache = std::move(cache);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = L;
    // Must run before the counter goes up: the dump names carry this compression's number, the
    // same one override_picks received.
    dump_compression(st, input_preds, N, frames, disabled, S, rules);
    st.compress_count += 1;
}

void update_with(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                 const float *chunk_emb, int32_t chunk_frames, const float *preds, int32_t lc_frames, int32_t rc_frames,
                 TopkBefore before, const CompressionRules &rules) {
    const int32_t S = n_spk;
    const int32_t f0 = st.spkcache_frames, g0 = st.fifo_frames;
    // Frames left without the context rows: 190 with one on either side give 188. It is 0 when the
    // context covers the whole chunk.
    const int32_t w = std::max(chunk_frames - lc_frames - rc_frames, 0);

    // The model predicted the FIFO frames again together with this chunk, so the new rows replace
    // the old ones.
    st.fifo_preds.assign(preds + rows(f0, S), preds + rows(f0 + g0, S));
    const float *chunk_preds = preds + rows(f0 + g0 + lc_frames, S);
    append_rows(st.fifo, chunk_emb, lc_frames, w, width);
    st.fifo_preds.insert(st.fifo_preds.end(), chunk_preds, chunk_preds + rows(w, S));
    st.fifo_frames += w;

    if (st.fifo_frames > p.fifo_len) {
        // Moves at least the update period, more if the FIFO would still be too long, and never
        // more than it holds. With fifo_len 40 and a period of 20, 45 frames move 20 and leave 25,
        // while 70 move 30 and leave 40.
        const int32_t n = std::min(st.fifo_frames, std::max(p.spkcache_update_period, st.fifo_frames - p.fifo_len));
        // Reads the first n FIFO rows, so it has to come before the erase below.
        if (rules.silence_emb == nullptr) update_silence_mean(st, p, S, width, n);
        append_rows(st.spkcache, st.fifo.data(), 0, n, width);
        st.spkcache_frames += n;
        if (st.spkcache_preds_valid) append_rows(st.spkcache_preds, st.fifo_preds.data(), 0, n, S);
        if (st.spkcache_frames > p.spkcache_len) {
            // Until the cache first overflows no predictions are stored for it. At that point its
            // f0 old rows take them from this call and the n moved rows from the FIFO; later calls
            // append to the stored ones.
            if (!st.spkcache_preds_valid) {
                st.spkcache_preds.assign(preds, preds + rows(f0, S));
                append_rows(st.spkcache_preds, st.fifo_preds.data(), 0, n, S);
                st.spkcache_preds_valid = true;
            }
            compress_with(st, p, S, width, before, rules);
        }
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + static_cast<std::ptrdiff_t>(rows(n, width)));
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(rows(n, S)));
        st.fifo_frames -= n;
    }
    // Only the chunk's new frames are output; the renewed FIFO predictions serve the cache and the
    // silence mean. chunk_preds points into the caller's array, so the erase above does not affect
    // it.
    st.pending_preds.insert(st.pending_preds.end(), chunk_preds, chunk_preds + rows(w, S));
    st.emitted_frames += w;
}

} // namespace

void compress_spkcache(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                       TopkBefore before) {
    compress_with(st, p, n_spk, width, before, CompressionRules{});
}

void compress_spkcache(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                       const CompressionRules &rules) {
    compress_with(st, p, n_spk, width, higher_score_then_lower_index, rules);
}

// total_frames is not read. preds must hold rows for the cache, the FIFO, the left context and the
// new frames, as counted on entry.
void streaming_update_sync(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                           const float *chunk_emb, int32_t chunk_frames, const float *preds, int32_t total_frames,
                           int32_t lc_frames, int32_t rc_frames, TopkBefore before) {
    (void)total_frames;
    update_with(st, p, n_spk, width, chunk_emb, chunk_frames, preds, lc_frames, rc_frames, before, CompressionRules{});
}

void streaming_update_sync(SpeakerCacheState &st, const SpeakerCacheParams &p, int32_t n_spk, int32_t width,
                           const float *chunk_emb, int32_t chunk_frames, const float *preds, int32_t total_frames,
                           int32_t lc_frames, int32_t rc_frames, const CompressionRules &rules) {
    (void)total_frames;
    update_with(st, p, n_spk, width, chunk_emb, chunk_frames, preds, lc_frames, rc_frames,
                higher_score_then_lower_index, rules);
}

} // namespace diar
} // namespace velora
