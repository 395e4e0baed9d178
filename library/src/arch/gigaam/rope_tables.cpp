// The zapformer's rotation matrices: one qdim x qdim matrix per position, whose sines and cosines are
// rounded to F16 as the checkpoint's tables are.
#include <cmath>

#include "arch/gigaam/encoder_graph.h"
#include "ggml-backend.h"

namespace velora {
namespace gigaam {

// Returns positions * qdim * qdim floats, one row-major matrix after another. Each matrix is zero
// except for 2x2 rotation blocks along its diagonal, so position 0 gives the identity. Stage 0
// supplies qdim for the whole model because check_stages refuses stages that differ.
std::vector<float> zapformer_rope_tables(const GigaamHParams &hp, int64_t positions) {
    const int64_t a = hp.stages.empty() ? 2 : hp.stages[0].qdim, half = a / 2;
    std::vector<float> out(static_cast<size_t>(a * a * positions), 0.0f);
    for (int64_t i = 0; i < half; ++i) {
        // Pair i turns by j / rope_base^(2i / qdim). With qdim 4 and base 10000, pair 0 turns by j
        // radians and pair 1 by j / 100.
        const float b = std::pow(hp.rope_base, static_cast<float>(2 * i) / static_cast<float>(2 * half));
        const float inv = 1.0f / b;
        for (int64_t j = 0; j < positions; ++j) {
            const float angle = static_cast<float>(j) * inv;
            const float c = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::cos(angle)));
            const float s = ggml_fp16_to_fp32(ggml_fp32_to_fp16(std::sin(angle)));
            float *m = out.data() + static_cast<size_t>(j * a * a);
            m[(2 * i) * a + 2 * i] = c;
            m[(2 * i) * a + 2 * i + 1] = -s;
            m[(2 * i + 1) * a + 2 * i] = s;
            m[(2 * i + 1) * a + 2 * i + 1] = c;
        }
    }
    return out;
}

// Needs the graph allocated first: without a buffer there is nowhere to write, and the call does
// nothing.
void fill_zapformer_rope_tables(const EncoderBuild &b, const GigaamHParams &hp) {
    if (b.zap_rope == nullptr || b.zap_rope->buffer == nullptr) return;
    const std::vector<float> t = zapformer_rope_tables(hp, b.zap_rope->ne[2]);
    ggml_backend_tensor_set(b.zap_rope, t.data(), 0, t.size() * sizeof(float));
}

} // namespace gigaam
} // namespace velora
