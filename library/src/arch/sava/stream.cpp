// Stream state: created once on the model's primary backend, zeroed at every reset.
#include "arch/sava/stream.h"

#include <atomic>

#include "arch/sava/sava_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace sava {
namespace {

// Ids are not reused, so a graph built for a destroyed stream cannot match a new one that happens
// to sit at the same address.
std::atomic<uint64_t> g_stream_uid{1};

struct GroupShape {
    int kv_width;
    int window;
};

// The order defines the group index used for Stream::attn and the kv inputs: attention layers of
// the trunk in layer order, then the vad group, then the turn group. Layers mamba, attention,
// mamba, attention give groups 0 and 1 for the trunk, 2 for vad and 3 for turn.
std::vector<GroupShape> attention_groups(const HParams &hp) {
    std::vector<GroupShape> groups;
    const auto add = [&](const AttnHParams &a) { groups.push_back({a.num_kv_heads * a.head_dim, a.sliding_window}); };
    for (bool mamba : hp.layer_is_mamba)
        if (!mamba) add(hp.trunk_attention);
    add(hp.vad_attention);
    add(hp.turn_attention);
    return groups;
}

velora_status create_state(Stream &s, const Model &model) {
    const HParams &hp = model.hparams;
    const std::vector<GroupShape> groups = attention_groups(hp);
    if (s.state_ctx != nullptr) ggml_free(s.state_ctx);
    s.state_ctx = nullptr;
    // An upper bound that counts two tensors for every layer, Mamba or not. Four layers with two
    // attention layers reserve (4 + 4) * 2 + 3 = 19 and create 14.
    const size_t n_tensors = (static_cast<size_t>(hp.n_layers()) + groups.size()) * 2 + 3;
    ggml_init_params ip = {n_tensors * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    s.state_ctx = ctx;
    s.mixer_carry = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.feature_width);
    s.speech_carry = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    s.ssm.assign(static_cast<size_t>(hp.n_layers()), SsmState{});
    for (size_t i = 0; i < s.ssm.size(); ++i) {
        // Attention layers keep an entry with null tensors, so ssm is indexed by layer number.
        if (!hp.layer_is_mamba[i]) continue;
        s.ssm[i].conv_state = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.mamba_conv_kernel - 1, hp.conv_dim);
        s.ssm[i].scan_state =
            ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.mamba_state_size, hp.mamba_head_dim, hp.mamba_heads, 1);
    }
    s.attn.assign(groups.size(), AttnState{});
    for (size_t a = 0; a < groups.size(); ++a) {
        AttnState &st = s.attn[a];
        st.window = groups[a].window;
        // A full step at position p spans frames p - (window - 1) to p + 63, which is window + 63
        // slots, so no two of them collide.
        st.ring = groups[a].window + k_max_step_frames;
        st.k_ring = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, groups[a].kv_width, st.ring);
        st.v_ring = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, st.ring, groups[a].kv_width);
    }
    // All state shares one buffer, which lets stream_reset zero it with a single clear. On failure
    // the buffer stays null and the next reset tries again.
    s.state_buffer = model.plan.primary != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, model.plan.primary) : nullptr;
    if (s.state_buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: stream state allocation failed", "sava");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    s.state_model = &model;
    return VELORA_OK;
}

} // namespace

void DumpTrace::clear() { *this = DumpTrace{}; }

// Zeroing built_frames and the model forces the next step to rebuild. The builds counter and the
// host vectors are kept.
void StepGraph::release() {
    release_compute_scratch(sched, graph_ctx);
    node_capacity = 0;
    built_frames = 0;
    stream_ids.clear();
    model = nullptr;
    tensors = GraphTensors{};
}

Stream::Stream() : stream_id(g_stream_uid.fetch_add(1)) {}

// The graphs go first because they refer to the state tensors freed after them.
Stream::~Stream() {
    graph.release();
    chain_graph.release();
    safe_buffer_free(state_buffer);
    state_buffer = nullptr;
    if (state_ctx != nullptr) ggml_free(state_ctx);
    state_ctx = nullptr;
}

// For an unchanged model the state tensors stay where they are and are only zeroed, so graphs
// built on them remain usable after a reset.
velora_status stream_reset(Stream &s, const Model &model) {
    if (s.state_buffer != nullptr && s.state_model != &model) {
        // A session moved to another model: its state is sized for the old one.
        s.graph.release();
        s.chain_graph.release();
        safe_buffer_free(s.state_buffer);
        s.state_buffer = nullptr;
    }
    if (s.state_buffer == nullptr) {
        const velora_status st = create_state(s, model);
        if (st != VELORA_OK) return st;
    }
    ggml_backend_buffer_clear(s.state_buffer, 0);
    s.pcm_context.assign(static_cast<size_t>(model.hparams.context_samples), 0.0f);
    s.position = 0;
    s.needs_reset = false;
    return VELORA_OK;
}

velora_status ensure_state(Stream &s, const Model &model) {
    return s.state_buffer == nullptr || s.needs_reset || s.state_model != &model ? stream_reset(s, model) : VELORA_OK;
}

} // namespace sava
} // namespace velora
