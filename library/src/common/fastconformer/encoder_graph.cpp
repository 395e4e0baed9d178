// The FastConformer encoder graph: pre-encoder, optional x-scaling, frame selection and speaker kernels,
// the conformer blocks under the attention geometry, and the optional language-prompt MLP.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fastconformer/block_settings.h"
#include "common/fastconformer/encoder_graph.h"
#include "common/nn/conformer.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace fastconformer {
namespace {

// Node capacity fixed when the graph is created; ggml asserts when a graph outgrows it, so a
// deeper encoder has to stay below this number.
constexpr int k_graph_nodes = 8192;

// Makes a named leaf for the host to fill. The input flag has ggml's graph allocator place such
// tensors at the start in addresses that do not overlap, so filling one cannot overwrite another.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Renames whatever stage it is given, but stores only the names in `taps`. The order of that list
// is the index order of block0_taps: slot 4 is the block output, which build_blocks reads back.
void block0_observer(void *user, const char *name, ggml_tensor *t) {
    EncoderBuild &b = *static_cast<EncoderBuild *>(user);
    char full[96];
    std::snprintf(full, sizeof full, "enc.block.0.%s", name);
    ops::named(t, full);
    static const char *const taps[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(name, taps[i]) == 0) b.block0_taps[static_cast<size_t>(i)] = debug::mark_tensor_for_dump(t);
}

// The observer callback gets a single user pointer, so the build and the block number travel
// together in this struct.
struct SubBlockUser {
    EncoderBuild *build;
    int index;
};

// Stage names outside `from`, such as "out", pass without renaming or storing. For block 3,
// "after_attn" is stored as "enc.block.3.attn".
void subblock_observer(void *user, const char *name, ggml_tensor *t) {
    auto &u = *static_cast<SubBlockUser *>(user);
    static const char *const from[4] = {"after_ff1", "after_attn", "after_conv", "after_ff2"};
    static const char *const to[4] = {"ff1", "attn", "conv", "ff2"};
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(name, from[i]) != 0) continue;
        char full[96];
        std::snprintf(full, sizeof full, "enc.block.%d.%s", u.index, to[i]);
        ops::named(t, full);
        u.build->subblock_taps.emplace_back(full, debug::mark_tensor_for_dump(t));
    }
}

// Decimal block indices separated by commas, blanks or tabs, read up to the first other character;
// indices outside [0, n_layers) dropped, sorted, unique.
std::vector<int> sub_block_selection(int n_layers) {
    std::vector<int> out;
    const char *spec = debug::dump_sub_blocks_spec();
    for (const char *p = spec; p != nullptr && *p != '\0';) {
        if (*p == ',' || *p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        // With 17 layers, "3, 1 3 40;5" gives {1, 3}: 40 is out of range and the semicolon ends
        // the reading, as a minus sign would.
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        char *end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (v >= 0 && v < n_layers) out.push_back(static_cast<int>(v));
        // At least one digit was consumed, so the loop always advances.
        p = end;
    }
    // std::unique drops only neighbouring duplicates, so the sort comes first; build_blocks also
    // relies on it for its binary search.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ggml_tensor *ff_kernel(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w0, ggml_tensor *b0, ggml_tensor *w3,
                       ggml_tensor *b3) {
    ggml_tensor *h = ggml_relu(ctx, ops::linear(ctx, x, w0, b0));
    return ops::linear(ctx, h, w3, b3);
}

} // namespace

// The kernels chain: each one reads x with the additions of the layer-0 kernels before it, so
// their order in the list matters. Kernels for other layers are skipped, and a disabled or empty
// list returns x itself without adding a node.
ggml_tensor *apply_spk_kernel_injection(ggml_context *ctx, ggml_tensor *x, const std::vector<SpkKernel> &k,
                                        bool enabled, ggml_tensor *spk_mask, ggml_tensor *bg_mask) {
    if (!enabled || k.empty()) return x;
    for (const SpkKernel &s : k) {
        if (s.layer != 0) continue;
        if (spk_mask != nullptr) {
            x = ggml_add(ctx, x, ff_kernel(ctx, ggml_mul(ctx, x, spk_mask), s.w0, s.b0, s.w3, s.b3));
            // x already holds the speaker term at this point, so the background kernel sees the
            // updated features, not the ones the speaker kernel saw.
            if (s.has_bg && bg_mask != nullptr)
                x = ggml_add(ctx, x, ff_kernel(ctx, ggml_mul(ctx, x, bg_mask), s.bg_w0, s.bg_b0, s.bg_w3, s.bg_b3));
        } else {
            // Without a speaker mask the whole of x goes through the kernel, which equals a mask
            // of ones.
            x = ggml_add(ctx, x, ff_kernel(ctx, x, s.w0, s.b0, s.w3, s.b3));
            // Background mask 0 everywhere: the kernel sees only its bias.
            if (s.has_bg) x = ggml_add(ctx, x, ops::linear(ctx, ggml_relu(ctx, s.bg_b0), s.bg_w3, s.bg_b3));
        }
    }
    return x;
}

namespace {

// Runs before any tensor is made, so a refusal leaves ctx as it was. Mel counts of 80 and 128
// pass; 100 is refused because it leaves a remainder of 4.
bool encoder_args_ok(ggml_context *ctx, const EncoderHParams &hp, int n_mel_frames) {
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return false;
    }
    if (hp.subsampling_factor != 8) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                hp.subsampling_factor);
        return false;
    }
    if (hp.frontend.num_mels < 1 || hp.frontend.num_mels % 8 != 0) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
                hp.frontend.num_mels, 8);
        return false;
    }
    return true;
}

// What one build is asked for besides the weights and the record.
struct BuildRequest {
    int n_mel_frames;
    int batch;
    // The resolved decision, not the caller's flag alone; build_encoder_graph combines it with
    // batch size and hyperparameters.
    bool masking;
    bool speaker_supervision;
    // Number of subsampled frames to keep; zero or less keeps them all.
    int n_keep;
    conformer::ConvPolicy policy;
};

// The mel input through the pre-encoder, x-scaling, the kept-frame gather and the speaker kernels;
// NULL when the stem cannot be built.
ggml_tensor *build_stem(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, const BuildRequest &r,
                        EncoderBuild &b) {
    // Time is the fastest dimension, then mel bins; batch items lie in the fourth dimension.
    b.mel_in = input(ctx, GGML_TYPE_F32, r.n_mel_frames, hp.frontend.num_mels, 1, r.batch, "mel.in");
    if (b.mel_in == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return nullptr;
    }
    debug::mark_tensor_for_dump(b.mel_in);

    ggml_tensor *x = conformer::build_pre_encode(ctx, w.pre_encode, b.mel_in, r.policy, "enc.pre_encode", "parakeet",
                                                 r.masking ? &b.valid_masks : nullptr);
    if (x == nullptr) return nullptr;
    b.has_valid_masks = r.masking;
    b.pre_encode_out = debug::mark_tensor_for_dump(x);
    // For d_model 1024 the factor is 32. It comes before the frame gather and the speaker kernels,
    // so both work on scaled features.
    if (hp.xscaling)
        x = ops::named(ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), "enc.pre_encode.xscaled");
    // Dimension 1 of the stem's output is time. This is the full subsampled length;
    // attention_inputs later replaces it with the length after the gather.
    b.n_frames = static_cast<int>(x->ne[1]);

    // ggml_get_rows picks frames as rows of a 2-D tensor, so the batch dimension of one is dropped
    // and put back afterwards. With 100 frames and n_keep 60, the blocks then see 60 frames. The
    // host supplies the row numbers through keep_idx.
    if (r.batch == 1 && r.speaker_supervision && r.n_keep > 0) {
        b.keep_idx = input(ctx, GGML_TYPE_I32, r.n_keep, 1, 1, 1, "mt_keep.in");
        x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), b.keep_idx);
        x = ops::named(ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), "enc.pre_encode.mt_gathered");
    }
    // The masks are created after the gather, so they have one value per kept frame, which
    // broadcasts over that frame's channels. Without supervision, or in a larger batch, both stay
    // null and the injection takes its unmasked path.
    if (hp.has_spk_kernel) {
        if (r.speaker_supervision && r.batch == 1) {
            b.spk_mask = input(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1, "spk_mask.in");
            b.bg_mask = input(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, 1, "bg_mask.in");
        }
        x = ops::named(apply_spk_kernel_injection(ctx, x, w.spk_kernels, true, b.spk_mask, b.bg_mask),
                       "enc.pre_encode.spk_injected");
    }
    return x;
}

// The attention geometry over the t_enc frames the blocks see, its position and mask inputs, and
// the block settings that use them.
conformer::BlockParams attention_inputs(ggml_context *ctx, const EncoderHParams &hp, const BuildRequest &r,
                                        ggml_type attention_type, const BufferedStreamMaskOverride *mask_override,
                                        int t_enc, EncoderBuild &b) {
    // t_enc is the length after any gather, so positions and masks match the sequence the blocks
    // receive, not the full stem output.
    b.geometry = attention_geometry(hp, t_enc, mask_override != nullptr);
    const AttentionGeometry &g = b.geometry;
    b.window_covers_all = g.window_covers_all;
    b.block_size = g.block;
    b.block_left = g.left;
    b.block_span = g.span;
    b.n_frames = t_enc;
    b.pos_emb = input(ctx, GGML_TYPE_F32, hp.d_model, g.n_pos, 1, 1, "pos_emb.in");
    // Blocked attention stacks its blocks along the last dimension, item after item. With 1000
    // frames, blocks of 16 and a batch of 2 that is 63 * 2 = 126 blocks; rounding up gives the
    // partial last block its own mask. A dense mask is shared by the whole batch instead.
    if (g.blocked())
        b.attn_mask = input(ctx, GGML_TYPE_F32, g.span, g.block, 1,
                            static_cast<int64_t>((t_enc + g.block - 1) / g.block) * r.batch, "attn.chunked_mask.in");
    else if (g.dense_mask)
        b.attn_mask = input(ctx, GGML_TYPE_F32, t_enc, t_enc, 1, 1, "attn.chunked_mask.in");
    // A buffered-stream window ends in frames past its audio; its caller marks the window's own.
    if (mask_override != nullptr && mask_override->window_frames >= 0 && mask_override->window_frames < t_enc)
        b.conv_pad_mask = input(ctx, GGML_TYPE_F32, t_enc, 1, 1, 1, "conv.pad_mask.in");
    // The batch index sits in a different dimension of each mask: the fourth for attention, the
    // third for convolution. A blocked graph gets no separate attention pad mask.
    if (r.masking) {
        if (!g.blocked()) b.attn_pad_mask = input(ctx, GGML_TYPE_F32, t_enc, 1, 1, r.batch, "attn.pad_mask.in");
        b.conv_pad_mask = input(ctx, GGML_TYPE_F32, t_enc, 1, r.batch, 1, "conv.pad_mask.batch.in");
    }

    conformer::BlockParams bp = encoder_block_params(hp, r.policy, attention_type);
    bp.att_context_left = g.att_left;
    bp.att_context_right = g.att_right;
    // Blocked and dense masks both travel in chunked_mask, and these fields state which of the two
    // shapes it has. When neither applies, the mask is null and only the left and right context
    // limits are passed.
    if (g.blocked()) {
        bp.window_chunk = g.block;
        bp.window_len = g.span;
        bp.window_pad = g.left;
    } else if (g.dense_mask) {
        bp.att_mask_mode = 1;
    }
    bp.chunked_mask = b.attn_mask;
    bp.pad_mask = b.attn_pad_mask;
    bp.conv_time_mask = b.conv_pad_mask;
    return bp;
}

// The conformer blocks with their debug taps; NULL when a block cannot be built.
ggml_tensor *build_blocks(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp,
                          conformer::BlockParams bp, ggml_tensor *x, EncoderBuild &b) {
    const int n_layers = static_cast<int>(w.blocks.size());
    const std::vector<int> selected = sub_block_selection(n_layers);
    // Sized once up front because observers keep addresses of its elements; growing the vector
    // inside the loop could move them.
    std::vector<SubBlockUser> users(static_cast<size_t>(n_layers));
    char name[32]; // the block's prefix of its attention's tensor names
    // The settings point at this local buffer, which is rewritten before each block is built. bp
    // is a copy, so the caller's settings never hold the pointer.
    bp.name = name;
    for (int i = 0; i < n_layers; ++i) {
        const conformer::BlockView view = w.blocks[static_cast<size_t>(i)].view(hp.conv_norm_type);
        conformer::BlockObserver observer;
        const conformer::BlockObserver *obs = nullptr;
        // Block 0 always gets its own observer, so listing 0 in the sub-block selection adds
        // nothing to subblock_taps.
        if (i == 0) {
            observer.callback = block0_observer;
            observer.user = &b;
            obs = &observer;
        } else if (std::binary_search(selected.begin(), selected.end(), i)) {
            users[static_cast<size_t>(i)] = {&b, i};
            observer.callback = subblock_observer;
            observer.user = &users[static_cast<size_t>(i)];
            obs = &observer;
        }
        std::snprintf(name, sizeof name, "enc.%d", i);
        x = conformer::build_conformer_block(ctx, x, b.pos_emb, view, bp, obs);
        if (x == nullptr) {
            log_msg(VELORA_LOG_ERROR, "parakeet encoder: block %d attention could not be built", i);
            return nullptr;
        }
        // One entry per block, in order. For block 0 the tensor its observer stored as "out" is
        // preferred, with x as the fallback.
        b.block_outs.push_back(i == 0 && b.block0_taps[4] != nullptr ? b.block0_taps[4] : x);
        // With 17 blocks the middle tap is block 8 and the last is block 16; with two blocks both
        // are block 1. A single block sets neither, and the indices stay -1.
        if (i >= 1 && i == n_layers / 2) {
            b.mid_block_out = debug::mark_tensor_for_dump(x);
            b.mid_block_index = i;
        }
        if (i >= 1 && i == n_layers - 1) {
            b.last_block_out = debug::mark_tensor_for_dump(x);
            b.last_block_index = i;
        }
        if (debug::dump_all_blocks_requested()) debug::mark_tensor_for_dump(x);
    }
    return x;
}

// The language-prompt MLP over [x | one-hot prompt]; NULL when its input cannot be made.
ggml_tensor *build_prompt_mlp(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, ggml_tensor *x,
                              int batch, EncoderBuild &b) {
    // Marked as an output so that the allocator does not reuse this memory once the concatenation
    // has read it; the result before the prompt stays readable after the run.
    ggml_set_output(x);
    b.prompt_one_hot = input(ctx, GGML_TYPE_F32, hp.prompt.num_prompts, x->ne[1], batch, 1, "prompt.one_hot.in");
    if (b.prompt_one_hot == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
        return nullptr;
    }
    ggml_tensor *one_hot = ggml_reshape_3d(ctx, b.prompt_one_hot, hp.prompt.num_prompts, x->ne[1], batch);
    // Joins along the feature dimension: 1024 features and 128 prompts give 1152 per frame, the
    // input width prompt_w0 must have.
    x = ggml_concat(ctx, x, one_hot, 0);
    x = ggml_relu(ctx, ops::linear(ctx, x, w.prompt_w0, w.prompt_b0));
    x = ops::linear(ctx, x, w.prompt_w2, w.prompt_b2);
    b.prompted_out = debug::mark_tensor_for_dump(ops::named(x, "enc.prompted"));
    return x;
}

} // namespace

// Everything is made in ctx, so the returned handles live no longer than it does. A refusal part
// way returns an empty build, but tensors already made stay in ctx until the caller frees it. The
// stem must come first, since only its output tells the frame count that positions and masks are
// sized from.
EncoderBuild build_encoder_graph(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, int n_mel_frames,
                                 ggml_type attention_type, const char *backend_name, int n_batch, bool length_masking,
                                 bool speaker_supervision, int n_keep,
                                 const BufferedStreamMaskOverride *mask_override) {
    if (!encoder_args_ok(ctx, hp, n_mel_frames)) return EncoderBuild{};
    BuildRequest r;
    r.n_mel_frames = n_mel_frames;
    r.batch = std::max(n_batch, 1);
    // A single item is masked only if the hyperparameters enable length masking; from two items
    // on, the caller's flag is enough.
    r.masking = length_masking && (r.batch >= 2 || hp.length_masking_enabled);
    r.speaker_supervision = speaker_supervision;
    r.n_keep = n_keep;
    r.policy = encoder_conv_policy(hp, backend_name);

    EncoderBuild b;
    ggml_tensor *x = build_stem(ctx, w, hp, r, b);
    if (x == nullptr) return EncoderBuild{};
    const conformer::BlockParams bp =
        attention_inputs(ctx, hp, r, attention_type, mask_override, static_cast<int>(x->ne[1]), b);
    x = build_blocks(ctx, w, hp, bp, x, b);
    if (x == nullptr) return EncoderBuild{};
    b.final_out = debug::mark_tensor_for_dump(ops::named(x, "enc.final"));
    // The assignment runs only for prompt models; otherwise x remains the output of the last
    // block.
    if (hp.has_prompt && (x = build_prompt_mlp(ctx, w, hp, x, r.batch, b)) == nullptr) return EncoderBuild{};

    b.output = x;
    ggml_set_output(b.output);
    b.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (b.graph == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(b.graph, b.output);
    // Adds the result before the prompt as a root of its own. ggml skips nodes it has already
    // visited, so nothing is computed twice.
    if (hp.has_prompt) ggml_build_forward_expand(b.graph, b.final_out);
    return b;
}

} // namespace fastconformer
} // namespace velora
