// Host rules of the encoder's inputs: the attention geometry, the relative-position table, the
// attention masks and the length masks.
#include <algorithm>
#include <cmath>
#include <limits>

#include "batch.h"
#include "common/fastconformer/encoder_inputs.h"
#include "ggml-backend.h"

namespace velora {
namespace fastconformer {
namespace {

// Added to an attention score before the softmax, it brings that weight to zero; permitted pairs
// hold 0.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// For windows from 128 to 2047 frames the block is between an eighth and a quarter of the window:
// L = R = 128 gives w = 256 and a block of 64.
int local_block_size(int w) {
    if (w < 128) return 16;
    if (w < 256) return 32;
    if (w < 512) return 64;
    if (w < 1024) return 128;
    return 256;
}

} // namespace

AttentionGeometry attention_geometry(const EncoderHParams &hp, int T, bool buffered_window) {
    AttentionGeometry g;
    const int L = hp.att_context_left, R = hp.att_context_right;
    int block = 0, left = 0, span = 0, factor = 1;
    // block stays 0 on this path, so a buffered window is never split into blocks, whatever its
    // length.
    if (buffered_window && hp.att_context_style == att_chunked_limited_with_rc) {
        g.dense_mask = true;
        factor = 12;
    } else if (hp.att_context_style == att_chunked_limited) {
        // The left context is rounded down to whole chunks. L = 70 and R = 13 give chunks of 14,
        // left 70 and span 84; blocking then starts above 12 * 84 = 1008 frames, and shorter input
        // uses the dense mask.
        if (L >= 0 && R >= 0) {
            block = R + 1;
            left = (L / block) * block;
            span = left + block;
        }
        g.dense_mask = true;
        factor = 12;
    } else {
        // T - 1 is the largest distance between two frames. With T = 100 and L = R = 128 no pair
        // falls outside the window, so it need not be applied.
        g.window_covers_all = L >= 0 && R >= 0 && T - 1 <= std::min(L, R);
        if (g.window_covers_all || L < 0 || R < 0) {
            g.window_positions = false;
        } else if (L < R) {
            g.window_positions = true;
        } else {
            // L = R = 128 gives block 64 and span 320, so more than 320 frames are attended in
            // blocks.
            const int w = L + R;
            block = local_block_size(w);
            span = w + block;
            left = L;
            g.window_positions = true;
        }
    }
    if (block > 0 && T > factor * span) {
        g.block = block;
        g.left = left;
        g.span = span;
    }
    // A block of 64 queries against 320 keys has 383 distinct offsets. Row 0 is the last query
    // against the first key, 63 + 128 = 191, which is the centre set below.
    if (g.blocked())
        g.n_pos = g.span + g.block - 1;
    else if (g.window_positions)
        g.n_pos = L + R + 1;
    else
        g.n_pos = 2 * T - 1;
    if (g.blocked())
        g.centre = g.block + g.left - 1;
    else if (hp.att_context_style != att_chunked_limited && !g.window_covers_all && L >= 0 && R >= 0)
        g.centre = L;
    else
        g.centre = (g.n_pos - 1) / 2;
    // -1 on both sides stands for no limit, since the window would exclude nothing.
    if (g.window_covers_all) {
        g.att_left = g.att_right = -1;
    } else {
        g.att_left = L;
        g.att_right = R;
    }
    return g;
}

// Row i encodes position centre - i, so positions fall from row to row: 5 rows with centre 2 hold
// 2, 1, 0, -1, -2. Sines fill even columns and cosines odd ones; an odd d_model leaves its last
// column zero. inv_freq is a caller's buffer that is overwritten on each call with d_model of 2 or
// more.
void fill_pos_table(std::vector<float> &table, std::vector<float> &inv_freq, int d_model, int n_pos, int centre) {
    table.assign(static_cast<size_t>(std::max(d_model, 0)) * static_cast<size_t>(std::max(n_pos, 0)), 0.0f);
    if (d_model < 2) return;
    const int half = d_model / 2;
    inv_freq.resize(static_cast<size_t>(half));
    for (int k = 0; k < half; ++k)
        inv_freq[static_cast<size_t>(k)] =
            static_cast<float>(std::exp(-std::log(10000.0) * 2.0 * k / static_cast<double>(d_model)));
    for (int i = 0; i < n_pos; ++i) {
        const float p = static_cast<float>(centre - i);
        float *row = table.data() + static_cast<size_t>(i) * static_cast<size_t>(d_model);
        for (int k = 0; k < half; ++k) {
            row[2 * k] = std::sin(p * inv_freq[static_cast<size_t>(k)]);
            row[2 * k + 1] = std::cos(p * inv_freq[static_cast<size_t>(k)]);
        }
    }
}

void compute_chunked_limited_window_mask(float *mask, int valid, int seq, int C, int lc) {
    const int n_blocks = (seq + C - 1) / C, width = C * (lc + 1);
    std::fill_n(mask, static_cast<size_t>(n_blocks) * C * width, k_neg_inf);
    for (int b = 0; b < n_blocks; ++b)
        for (int j = 0; j < C; ++j) {
            float *row = mask + (static_cast<size_t>(b) * C + j) * width;
            // A padded query still gets one open key, because a softmax over nothing but minus
            // infinity yields NaN.
            if (C * b + j >= valid) {
                row[0] = 0.0f;
                continue;
            }
            for (int k = 0; k < width; ++k) {
                // Keys start lc chunks before the query's own. With C = 14 and lc = 2, block 0
                // starts at key -28, and such keys before the sequence stay closed.
                const int key = (b - lc) * C + k;
                if (key >= 0 && key < valid) row[k] = 0.0f;
            }
        }
}

void compute_local_window_mask(float *mask, int valid, int seq, int B, int L, int R) {
    const int n_blocks = (seq + B - 1) / B, width = L + R + B;
    std::fill_n(mask, static_cast<size_t>(n_blocks) * B * width, k_neg_inf);
    for (int b = 0; b < n_blocks; ++b)
        for (int j = 0; j < B; ++j) {
            float *row = mask + (static_cast<size_t>(b) * B + j) * width;
            if (B * b + j >= valid) {
                row[0] = 0.0f;
                continue;
            }
            // The open range slides with j inside the block, so each query sees exactly L back and
            // R ahead. For B = 16, L = R = 64, block 1 and j = 3, query 19 covers keys -45 to 83,
            // of which the valid ones open.
            for (int k = j; k <= j + L + R && k < width; ++k) {
                const int key = b * B - L + k;
                if (key >= 0 && key < valid) row[k] = 0.0f;
            }
        }
}

void compute_chunked_limited_with_rc_mask(float *mask, int T, int L, int C, int R, int valid) {
    for (int i = 0; i < T; ++i) {
        float *row = mask + static_cast<size_t>(i) * T;
        // h is the first frame of the query's chunk, so all valid frames of a chunk share one
        // window. With L = 4, C = 2, R = 1, frame 5 has h = 4 and sees frames 0 to 6.
        const int h = C * (i / C);
        for (int u = 0; u < T; ++u)
            row[u] = (i < valid && u < valid && u >= h - L && u <= std::min(h + C - 1 + R, T - 1)) ? 0.0f : k_neg_inf;
    }
}

void compute_dense_chunk_mask(float *mask, int T, int L, int R) {
    std::fill_n(mask, static_cast<size_t>(T) * T, k_neg_inf);
    const int C = R + 1;
    for (int i = 0; i < T; ++i) {
        const int c = R < 0 ? 0 : i / C, e = R < 0 ? 0 : L / C;
        // Left context counts in whole chunks: L = 7 and R = 2 give chunks of 3 and two chunks
        // back, so frame 7 sees frames 0 to 8.
        const int lo = std::max(c - e, 0) * C, hi = (c + 1) * C;
        for (int j = std::max(lo, 0); j < hi && j < T; ++j)
            mask[static_cast<size_t>(i) * T + j] = 0.0f;
    }
}

std::vector<float> attention_mask_values(const EncoderBuild &b, const EncoderHParams &hp) {
    if (b.attn_mask == nullptr) return {};
    std::vector<float> m(static_cast<size_t>(ggml_nelements(b.attn_mask)), k_neg_inf);
    const int T = b.n_frames, L = hp.att_context_left, R = hp.att_context_right;
    if (b.block_size > 0) {
        // Every batch item gets the same blocks, one after the other.
        const int64_t per_item =
            static_cast<int64_t>(b.block_span) * b.block_size * ((T + b.block_size - 1) / b.block_size);
        // The build does not store its batch size, so it is recovered by dividing the mask's size
        // by that of one item.
        const int64_t items = per_item > 0 ? static_cast<int64_t>(m.size()) / per_item : 0;
        for (int64_t i = 0; i < items; ++i) {
            float *dst = m.data() + i * per_item;
            if (hp.att_context_style == att_chunked_limited)
                compute_chunked_limited_window_mask(dst, T, T, R + 1, L / (R + 1));
            else
                compute_local_window_mask(dst, T, T, b.block_size, L, R);
        }
    } else {
        compute_dense_chunk_mask(m.data(), T, L, R);
    }
    return m;
}

std::array<int32_t, 4> pre_encode_stage_lengths(const EncoderHParams &hp, int n_samples, int n_mel) {
    std::array<int32_t, 4> s{};
    const int hop = hp.frontend.hop_length;
    // With length masking the frame count comes from the samples, so padding in the mel input does
    // not count.
    s[0] = hp.length_masking_enabled ? (hop > 0 ? n_samples / hop : 0) : n_mel;
    // Each stage halves the length. From 1000 frames the usual form gives 500, 250, 125 and the
    // chunked_limited form 501, 251, 126.
    const int k = hp.att_context_style == att_chunked_limited ? 0 : 1;
    for (int i = 1; i < 4; ++i)
        s[i] = (s[i - 1] - k) / 2 + 1;
    return s;
}

// stages and mel_lens need one entry per batch item, in the same order. `out` receives each item's
// encoder length, capped at T_enc so that no mask marks frames the graph lacks.
void fill_length_masks(const EncoderBuild &b, const std::vector<std::array<int32_t, 4>> &stages,
                       const std::vector<int32_t> &mel_lens, int T_enc, std::vector<int32_t> &out) {
    const int items = static_cast<int>(stages.size());
    out.resize(stages.size());
    for (int i = 0; i < items; ++i)
        out[i] = std::min(stages[i][3], T_enc);
    fill_keypad_mask(b.attn_pad_mask, out, T_enc, items);
    fill_valid_frame_mask(b.conv_pad_mask, out, T_enc, items);
    if (!b.has_valid_masks) return;
    auto fill = [&](ggml_tensor *t, auto count_of) {
        if (t == nullptr) return;
        const int64_t width = t->ne[1];
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), 0.0f);
        for (int i = 0; i < items && (i + 1) * width <= static_cast<int64_t>(v.size()); ++i) {
            // Clamping keeps an item's ones inside its own row; a larger count would spill into
            // the next item.
            const int64_t n = std::min<int64_t>(std::max(count_of(i), 0), width);
            std::fill_n(v.begin() + i * width, n, 1.0f);
        }
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    };
    const conformer::PreEncodeValidMasks &m = b.valid_masks;
    fill(m.valid_s1, [&](int i) { return stages[i][1]; });
    fill(m.valid_s2, [&](int i) { return stages[i][2]; });
    fill(m.valid_s3, [&](int i) { return stages[i][3]; });
    // Rounds up the mel length divided by 4, and by 8 below: 1001 frames give 251 and 126.
    fill(m.extent_s2, [&](int i) { return (mel_lens[i] - 1) / 4 + 1; });
    fill(m.extent_s3, [&](int i) { return (mel_lens[i] - 1) / 8 + 1; });
}

} // namespace fastconformer
} // namespace velora
