// The encoder graph's inputs: stage masks, attention and convolution masks, rotary tables.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/cohere_v2/encoder_graph.h"
#include "graph_exec.h"

namespace velora {
namespace cohere_v2 {

// Column j uses the angle pos / base^(2j / dim), and the second half of a row repeats the first so
// that a plain product matches the rotate-half layout. For base 10000, dim 4 and position 3 the
// angles are 3, 0.03, 3, 0.03. dim must be even; validate_shapes checks this for both head sizes.
void rope_tables(float base, int dim, int first, int count, std::vector<float> &cos_out, std::vector<float> &sin_out) {
    const int half = dim / 2;
    std::vector<float> inv(static_cast<size_t>(half));
    for (int j = 0; j < half; ++j) {
        const float e = static_cast<float>(2 * j) / static_cast<float>(dim);
        inv[static_cast<size_t>(j)] =
            1.0f / static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(e)));
    }
    cos_out.assign(static_cast<size_t>(count) * static_cast<size_t>(dim), 0.0f);
    sin_out.assign(cos_out.size(), 0.0f);
    for (int i = 0; i < count; ++i) {
        const float pos = static_cast<float>(first + i);
        float *c = cos_out.data() + static_cast<size_t>(i) * static_cast<size_t>(dim);
        float *s = sin_out.data() + static_cast<size_t>(i) * static_cast<size_t>(dim);
        for (int j = 0; j < half; ++j) {
            // The angle is rounded to float before the cosine and sine are taken in double, so
            // moving this product to double would change the low bits of the tables.
            const float a = inv[static_cast<size_t>(j)] * pos;
            c[j] = c[j + half] = static_cast<float>(std::cos(static_cast<double>(a)));
            s[j] = s[j + half] = static_cast<float>(std::sin(static_cast<double>(a)));
        }
    }
}

// Relies on n_frames, n_valid and the stage mask lists that build_stem leaves in the graph, so the
// graph must be complete and hp the one it was built with.
void fill_encoder_inputs(const EncoderGraph &g, const HParams &hp, std::vector<float> *cos_out,
                         std::vector<float> *sin_out) {
    for (size_t i = 0; i < g.sub_masks.size(); ++i) {
        ggml_tensor *m = g.sub_masks[i];
        if (m == nullptr) continue;
        const int64_t len = ggml_nelements(m);
        std::vector<float> v(static_cast<size_t>(len), 0.0f);
        // Clamped to the mask length at both ends, since a negative count would move the fill
        // before the start of the vector.
        const int64_t valid = std::min<int64_t>(std::max<int32_t>(g.sub_mask_valid[i], 0), len);
        std::fill(v.begin(), v.begin() + valid, 1.0f);
        graph_exec::set_input_f32(m, v);
    }
    const int64_t Te = g.n_frames, Tev = g.n_valid;
    if (g.attn_mask != nullptr)
        graph_exec::set_input_f32(g.attn_mask,
                                  graph_exec::prefix_mask(Te, Te, Tev, -std::numeric_limits<float>::infinity()));
    if (g.conv_mask != nullptr) {
        std::vector<float> v(static_cast<size_t>(Te), 0.0f);
        // No upper clamp is needed here, because build_stem already caps n_valid at n_frames.
        std::fill(v.begin(), v.begin() + std::max<int64_t>(Tev, 0), 1.0f);
        graph_exec::set_input_f32(g.conv_mask, v);
    }
    std::vector<float> c, s;
    // Positions start at 0 and cover every output frame, padding included, so the tables match the
    // frame axis of the encoder.
    rope_tables(hp.encoder_rope_theta, hp.encoder_head_dim, 0, static_cast<int>(Te), c, s);
    graph_exec::set_input_f32(g.rope_cos, c);
    graph_exec::set_input_f32(g.rope_sin, s);
    if (cos_out != nullptr) *cos_out = c;
    if (sin_out != nullptr) *sin_out = s;
}

} // namespace cohere_v2
} // namespace velora
