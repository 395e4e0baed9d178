// The encoder of a conformer encoder-decoder family: the FastConformer kit's stem and blocks at the
// one geometry the graphs build, then a projection to the decoder's width.
#pragma once

#include <cstdint>

#include "common/fastconformer/encoder_graph.h"
#include "common/transformer_decoder/encoder_geometry.h"
#include "ggml.h"

namespace velora {
namespace transformer_decoder {

// What the run reads of an encoder graph.
struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;  // F32 (frames, 128)
    ggml_tensor *pos_emb = nullptr; // F32 (d, 2T - 1); NULL without blocks
    ggml_tensor *output = nullptr;  // F32 (D, T)
    ggml_cgraph *graph = nullptr;
    fastconformer::AttentionGeometry geometry;
    int32_t T = 0;

    // The inputs, graph, geometry and frames of `b`, with `out` as the output.
    void take(const fastconformer::EncoderBuild &b, ggml_tensor *out) {
        mel_in = b.mel_in;
        pos_emb = b.pos_emb;
        output = out;
        graph = b.graph;
        geometry = b.geometry;
        T = b.n_frames;
    }
};

// The stem and blocks over n_mel_frames frames (kv_type: F32, F16 or GGML_TYPE_COUNT, the blocks'
// own choice); `flat` gets the output as (d, T). A NULL context, no frames or another geometry is
// refused with a line under "<family> encoder" and a record whose graph is NULL.
fastconformer::EncoderBuild build_encoder_stack(ggml_context *ctx, const fastconformer::EncoderWeights &w,
                                                const fastconformer::EncoderHParams &hp, int n_mel_frames,
                                                ggml_type kv_type, const char *backend_name, const char *family,
                                                ggml_tensor *&flat);

// x projected by weight and bias into the graph as the output `name`, marked for the dump.
ggml_tensor *project_encoder_output(ggml_context *ctx, ggml_cgraph *graph, ggml_tensor *x, ggml_tensor *weight,
                                    ggml_tensor *bias, const char *name);

} // namespace transformer_decoder
} // namespace velora
