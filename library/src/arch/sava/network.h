// The sava network as one graph over a step's columns: the two-frame mixer, the Mamba-2 and
// attention trunk with gated MLPs, and the voice-activity and turn heads, reading and updating the
// streams' carried state.
#pragma once

#include <vector>

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace sava {

class Model;
struct Stream;
struct GraphTensors;

// The columns of a step graph: n_streams blocks of frames_per_stream columns, each block a stream,
// or with `chained` each a whole step of one stream that reads the state the block before leaves.
struct StepShape {
    int n_streams = 1;         // blocks
    int frames_per_stream = 4; // T: columns per block
    int real_frames = 1;       // d: the real frames of each block (chained: of the last; the others are whole)
    int columns = 4;
    bool chained = false;
    int real(int block) const { return chained && block + 1 < n_streams ? frames_per_stream : real_frames; }
    bool writes_state(int block) const { return !chained || block + 1 == n_streams; }
};

// Creates the inputs of `gt` and builds the network up to the three logit outputs and the debug taps;
// every copy that writes stream state is appended to `state_copies`, to be expanded last. False
// when a tensor cannot be made.
bool build_network(ggml_context *ctx, const Model &model, Stream *const *streams, const StepShape &shape,
                   GraphTensors &gt, std::vector<ggml_tensor *> &state_copies);

// rotate-half rotary embedding of x [hd, heads, columns] with cos and sin [hd / 2, 1, columns].
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *x, ggml_tensor *cos, ggml_tensor *sin);

} // namespace sava
} // namespace velora
