// The decoder graph's inputs in its two forms.
#include <limits>

#include "arch/cohere_v2/decoder_graph.h"
#include "graph_exec.h"

namespace velora {
namespace cohere_v2 {

// Fills the decoder graph's input tensors from the streams' current positions, after the graph has
// been allocated and before it is computed. Both fillers take tokens and streams in the order used
// to build the graph, because columns and per-stream inputs are matched by index alone.
void fill_decode_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams, int32_t E,
                        const std::vector<int32_t> &tokens) {
    graph_exec::set_input_i32(g.tokens, tokens);
    const int Dh = hp.decoder_head_dim;
    std::vector<float> cos_all, sin_all, c, s;
    for (const DecStream &st : streams) {
        rope_tables(hp.decoder_rope_theta, Dh, st.n_past, E, c, s);
        cos_all.insert(cos_all.end(), c.begin(), c.end());
        sin_all.insert(sin_all.end(), s.begin(), s.end());
    }
    graph_exec::set_input_f32(g.rope_cos, cos_all);
    graph_exec::set_input_f32(g.rope_sin, sin_all);
    if (g.causal_mask != nullptr) {
        const int64_t past = streams.empty() ? 0 : streams[0].n_past, cols = past + E;
        std::vector<float> m(static_cast<size_t>(cols * E), 0.0f);
        // Row i may see the past and tokens up to itself. With past 2 and E 3, row 0 blocks
        // columns 3 and 4, row 1 blocks column 4 and row 2 blocks none.
        for (int64_t i = 0; i < E; ++i)
            for (int64_t j = past + i + 1; j < cols; ++j)
                m[static_cast<size_t>(i * cols + j)] = -std::numeric_limits<float>::infinity();
        graph_exec::set_input_f32(g.causal_mask, m);
    }
}

void fill_static_step_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams,
                             const std::vector<int32_t> &tokens) {
    graph_exec::set_input_i32(g.tokens, tokens);
    std::vector<int32_t> pos;
    const int64_t flat = static_cast<int64_t>(hp.decoder_head_dim) * hp.decoder_n_kv_heads;
    for (size_t s = 0; s < streams.size(); ++s) {
        const int64_t p = streams[s].n_past, n = streams[s].cache->n_ctx;
        pos.push_back(static_cast<int32_t>(p));
        graph_exec::set_input_i64(g.k_rows[s], {p});
        std::vector<int64_t> rows(static_cast<size_t>(flat));
        // Value m of the token goes to position p of its own run of n positions: with p = 5 and n
        // = 1024, m = 2 lands at 2053.
        for (int64_t m = 0; m < flat; ++m)
            rows[static_cast<size_t>(m)] = p + n * m;
        graph_exec::set_input_i64(g.v_rows[s], rows);
        // The width is read from the graph, so it follows the window chosen at build time.
        const int64_t W = g.step_masks[s]->ne[0];
        graph_exec::set_input_f32(g.step_masks[s],
                                  graph_exec::prefix_mask(1, W, p + 1, -std::numeric_limits<float>::infinity()));
    }
    graph_exec::set_input_i32(g.positions, pos);
}

} // namespace cohere_v2
} // namespace velora
