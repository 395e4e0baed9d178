// The host pieces of multitalker decoding: mel gating, kept frames and frame masks, time mapping,
// the merge of the speakers' decodes and the timestamp trimming.
#include <algorithm>
#include <cstdint>

#include "arch/parakeet/multitalker.h"

namespace velora {
namespace parakeet {

namespace {

// Gates n_frames columns of a bin-major mel; row_of(j) is the diarizer row of column j, negative
// outside the speaker's rows.
template <class RowOf>
void gate_columns(std::vector<float> &mel, int n_mels, int n_frames, const MultitalkerPass &p, RowOf row_of) {
    // A probability equal to the threshold counts as inactive, and so does a row past the end of
    // the probabilities, which keeps the lookup inside the vector when the mel is longer than the
    // diarizer's output.
    const int64_t n_probs = static_cast<int64_t>(p.speaker_probs.size());
    for (int j = 0; j < n_frames; ++j) {
        const int64_t d = row_of(j);
        const bool active = d >= 0 && d < n_probs && p.speaker_probs[static_cast<size_t>(d)] > p.threshold;
        for (int m = 0; m < n_mels; ++m) {
            float &v = mel[static_cast<size_t>(m) * n_frames + j];
            // The zero test comes first and excludes the gating branch, so a zero written by the
            // gate is not turned into the fill in the same visit. With the default fill, a cell
            // holding 0.0 becomes -16.6355 in active and inactive columns alike, while -3.0 stays
            // in an active column and becomes 0.0 in an inactive one.
            if (v == 0.0f)
                v = p.fill;
            else if (!active)
                v = 0.0f;
        }
    }
}

} // namespace

void gate_mel(std::vector<float> &mel, int n_mels, int n_frames, int sub, const MultitalkerPass &p) {
    // A subsampling factor below 1 falls back to 8, which also keeps the division below away from
    // zero. With 8, columns 0 to 7 read diarizer row 0 and column 8 starts row 1.
    const int factor = sub >= 1 ? sub : 8;
    gate_columns(mel, n_mels, n_frames, p, [&](int j) { return static_cast<int64_t>(j / factor); });
}

void gate_chunk_mel(std::vector<float> &chunk, int n_mels, int n_frames, int n_cache, int first_row, int sub,
                    const MultitalkerPass &p) {
    const int factor = sub >= 1 ? sub : 8;
    gate_columns(chunk, n_mels, n_frames, p, [&](int j) {
        // With n_cache 9, first_row 14 and a factor of 8, columns 9 to 16 read row 14 and column
        // 17 starts row 15. The -1 for cache columns fails the range check in gate_columns, so
        // they are gated as silence whatever the speaker did there.
        return j < n_cache ? int64_t{-1} : static_cast<int64_t>(first_row) + (j - n_cache) / factor;
    });
}

std::vector<float> background_of(const std::vector<float> &probs, int rows, int n_spk, int speaker,
                                 const std::vector<int> &active) {
    std::vector<float> bg(static_cast<size_t>(std::max(rows, 0)), 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int other : active)
            if (other != speaker && probs[static_cast<size_t>(r) * n_spk + other] > 0.5f)
                bg[static_cast<size_t>(r)] = 1.0f;
    return bg;
}

bool speaker_active_in(const std::vector<float> &probs, int rows, int n_spk, int speaker, int from, int to) {
    // Clamping here lets callers ask for the chunk before the first one: a range of [-4, 4) simply
    // reads rows 0 to 3. An empty range gives false.
    for (int r = std::max(from, 0); r < std::min(to, rows); ++r)
        if (probs[static_cast<size_t>(r) * n_spk + speaker] > 0.5f) return true;
    return false;
}

std::vector<int32_t> kept_frames_for(const std::vector<float> &probs, int rows, int n_spk, int speaker, int chunk) {
    std::vector<int32_t> kept;
    if (chunk < 1 || rows < 1) return kept;
    // Rounds up so that a partial last chunk is visited: 10 rows in chunks of 4 make 3 chunks.
    const int n_chunks = (rows + chunk - 1) / chunk;
    for (int i = 0; i < n_chunks; ++i) {
        if (!speaker_active_in(probs, rows, n_spk, speaker, chunk * (i - 1), chunk * (i + 1))) continue;
        // The last chunk runs one frame past the rows. With 10 rows, chunks of 4 and a speaker
        // active only in row 5, chunks 1 and 2 are kept and the result is 4 to 10; frame_mask
        // gives the fill to a kept frame at or above its T.
        const int end = std::min(rows, chunk * (i + 1)) + (i == n_chunks - 1 ? 1 : 0);
        for (int f = chunk * i; f < end; ++f)
            kept.push_back(f);
    }
    return kept;
}

void chunk_injection_masks(const std::vector<float> &probs, int rows, int n_spk, const std::vector<int> &active,
                           int speaker, const std::vector<float> &background, int u, int S, bool ref_bg_compat,
                           std::vector<float> &spk, std::vector<float> &bg) {
    spk.clear();
    bg.clear();
    // For 10 rows and S = 4, chunk 2 starts at row 8 with J = 2, and chunk 3 has J = -2 and leaves
    // both masks empty. Both masks otherwise get the same length, J.
    const int first = u * S, J = std::min(rows - first, S);
    if (J < 1) return;
    for (int i = 0; i < J; ++i) {
        const size_t r = static_cast<size_t>(first + i);
        spk.push_back(probs[r * n_spk + speaker]);
        bg.push_back(r < background.size() ? background[r] : 0.0f);
    }
    if (!ref_bg_compat) return;
    // k is a count of speakers but bounds column numbers below: with active speakers 1 and 3 both
    // heard, k is 2 and columns 0 and 1 are scanned. The background copied above is wiped first,
    // so none of it mixes into the rebuilt one.
    int k = 0;
    for (int a : active)
        if (speaker_active_in(probs, rows, n_spk, a, (u - 1) * S, (u + 1) * S)) ++k;
    std::fill(bg.begin(), bg.end(), 0.0f);
    for (int i = 0; i < std::min(k, n_spk); ++i) {
        if (i == speaker) continue;
        for (int r = 0; r < J; ++r)
            if (probs[static_cast<size_t>(first + r) * n_spk + i] > 0.5f) bg[static_cast<size_t>(r)] = 1.0f;
    }
}

std::vector<float> frame_mask(const std::vector<float> &list, float fill, int T, const std::vector<int32_t> &kept) {
    std::vector<float> full(static_cast<size_t>(std::max(T, 0)), fill);
    // Three values for T = 5 give fill, fill, a, b, c; five values for T = 3 give the last three.
    // Alignment is done at full length before the kept frames are picked, because kept holds
    // positions on the full time line.
    const size_t n = list.size(), t = full.size();
    if (n < t)
        std::copy(list.begin(), list.end(), full.begin() + static_cast<std::ptrdiff_t>(t - n));
    else
        std::copy(list.end() - static_cast<std::ptrdiff_t>(t), list.end(), full.begin());
    if (kept.empty()) return full;
    std::vector<float> out(kept.size(), fill);
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i] >= 0 && kept[i] < T) out[i] = full[static_cast<size_t>(kept[i])];
    return out;
}

void map_kept_times(SpeakerDecode &d, const std::vector<int32_t> &kept, double frame_ms) {
    // The frame length is cut to whole milliseconds. A step below 1 would divide by zero, and an
    // empty kept list has nothing to index, so both leave the times as they are.
    const int64_t step = static_cast<int64_t>(frame_ms);
    const int64_t n = static_cast<int64_t>(kept.size());
    if (step < 1 || n < 1) return;
    auto at = [&](int64_t ms) { return kept[static_cast<size_t>(std::min(std::max<int64_t>(ms, 0) / step, n - 1))]; };
    auto map = [&](int64_t &t0, int64_t &t1) {
        // The end is exclusive, so t1 - 1 finds the last frame covered and one step is added back.
        // With kept 4, 5, 8 and a step of 80, the span 80 to 240 becomes 400 to 720: frame 5
        // starts it and frame 8 ends it.
        const int64_t a = step * at(t0), b = step + step * at(t1 - 1);
        t0 = a;
        t1 = b;
    };
    for (auto &t : d.tokens)
        map(t.t0_ms, t.t1_ms);
    for (auto &w : d.words)
        map(w.t0_ms, w.t1_ms);
    for (auto &s : d.segments)
        map(s.t0_ms, s.t1_ms);
}

void merge_speaker_decodes(const std::vector<SpeakerDecode> &decodes, velora_session::ResultSet &out) {
    struct SegRef {
        size_t decode, segment;
    };
    std::vector<SegRef> refs;
    for (size_t d = 0; d < decodes.size(); ++d)
        for (size_t i = 0; i < decodes[d].segments.size(); ++i)
            refs.push_back({d, i});
    // Sorting index pairs leaves the decodes untouched, and the stable sort is what keeps equal
    // starts in the decodes' order.
    std::stable_sort(refs.begin(), refs.end(), [&](const SegRef &a, const SegRef &b) {
        return decodes[a.decode].segments[a.segment].t0_ms < decodes[b.decode].segments[b.segment].t0_ms;
    });
    for (const SegRef &r : refs) {
        const SpeakerDecode &d = decodes[r.decode];
        velora_session::SegmentEntry seg = d.segments[r.segment];
        const int32_t merged = static_cast<int32_t>(out.segments.size());
        const int32_t tokens_before = static_cast<int32_t>(out.tokens.size());
        const int32_t words_before = static_cast<int32_t>(out.words.size());
        for (int32_t k = seg.first_token; k < seg.first_token + seg.n_tokens; ++k) {
            if (k < 0 || static_cast<size_t>(k) >= d.tokens.size()) continue;
            velora_session::TokenEntry t = d.tokens[static_cast<size_t>(k)];
            t.segment = merged;
            // Rebases a word index from the decode to the merged list: word 4 of a segment whose
            // first word is 3 becomes 11 when 10 words are already out. A negative index means no
            // word and is kept.
            if (t.word >= 0) t.word += words_before - seg.first_word;
            out.tokens.push_back(t);
        }
        for (int32_t k = seg.first_word; k < seg.first_word + seg.n_words; ++k) {
            if (k < 0 || static_cast<size_t>(k) >= d.words.size()) continue;
            velora_session::WordEntry w = d.words[static_cast<size_t>(k)];
            w.segment = merged;
            w.first_token += tokens_before - seg.first_token;
            out.words.push_back(w);
        }
        // The segment's own offsets may change only now, since both loops above read the decode's
        // original values for their ranges and rebasing.
        seg.first_word = words_before;
        seg.first_token = tokens_before;
        seg.speaker = d.speaker + 1;
        if (!seg.text.empty()) {
            if (!out.full_text.empty()) out.full_text += ' ';
            out.full_text += seg.text;
        }
        // The raw text belongs to the whole decode, so it is added once, where the decode's first
        // segment lands in the merged order. A decode without segments adds none.
        if (r.segment == 0 && !d.raw_text.empty()) {
            if (!out.raw_text.empty()) out.raw_text += ' ';
            out.raw_text += d.raw_text;
        }
        out.segments.push_back(std::move(seg));
    }
}

} // namespace parakeet
} // namespace velora
