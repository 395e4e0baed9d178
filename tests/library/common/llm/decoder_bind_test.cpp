// The decoder binder's family options on tensor headers of a two-layer decoder without query/key
// norms and with two extra tensors per layer: which tensors are asked for, the extras bound per
// layer, and which refusal comes first.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/llm/decoder_weights.h"
#include "ggml.h"
#include "support/log_capture.h"

namespace {

namespace llm = velora::llm;
using velora_test::LogCapture;

// With 2 heads of size 4 the query width is 8, equal to kHidden, so the q and o matrices are
// square; one key/value head makes k and v 8 by 4. kExtra differs from kHidden, so the two extras
// have transposed shapes that cannot be mistaken for each other.
constexpr int64_t kHidden = 8, kInter = 12, kHeads = 2, kKvHeads = 1, kHeadDim = 4, kVocab = 10, kExtra = 3;

// Leaves qk_norm at its default, under which the binder asks for query and key norms;
// without_qk_norms turns it off.
llm::DecoderShape shape() {
    // hidden, intermediate, heads, kv heads, head size, vocabulary, layers (the rest unused here)
    return {kHidden, kInter, kHeads, kKvHeads, kHeadDim, kVocab, 2, 0, 0.0f, 0.0f};
}

// Headers only: the binder checks names, types and shapes.
struct Headers {
    ggml_context *ctx = nullptr;

    // Builds the full catalog of both layers except the names in omit, and gives the one tensor
    // named by f16 that type instead of F32. Both parameters take full names, such as
    // "dec.blocks.1.extra.b.weight".
    Headers(const std::set<std::string> &omit, const std::string &f16) {
        ggml_init_params p{16 * 1024 * 1024, nullptr, true};
        ctx = ggml_init(p);
        // Projection widths: 2 * 4 = 8 for the queries and 1 * 4 = 4 for the keys and values.
        const int64_t q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
        std::vector<std::pair<std::string, std::vector<int64_t>>> t = {{"dec.token_embd.weight", {kHidden, kVocab}},
                                                                       {"dec.output_norm.weight", {kHidden}}};
        for (int l = 0; l < 2; ++l) {
            const std::string b = "dec.blocks." + std::to_string(l) + ".";
            for (const auto &[name, dims] :
                 std::vector<std::pair<std::string, std::vector<int64_t>>>{{"norm_attn.weight", {kHidden}},
                                                                           {"norm_ffn.weight", {kHidden}},
                                                                           {"attn.q.weight", {kHidden, q}},
                                                                           {"attn.k.weight", {kHidden, kv}},
                                                                           {"attn.v.weight", {kHidden, kv}},
                                                                           {"attn.o.weight", {q, kHidden}},
                                                                           {"ffn.gate.weight", {kHidden, kInter}},
                                                                           {"ffn.up.weight", {kHidden, kInter}},
                                                                           {"ffn.down.weight", {kInter, kHidden}},
                                                                           {"extra.a.weight", {kHidden, kExtra}},
                                                                           {"extra.b.weight", {kExtra, kHidden}}})
                t.push_back({b + name, dims});
        }
        for (const auto &[name, dims] : t) {
            // A name in omit that matches nothing has no effect, and an empty f16 matches no
            // tensor, so every header is then F32.
            if (omit.count(name) != 0) continue;
            const ggml_type type = name == f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            ggml_tensor *x = dims.size() == 1 ? ggml_new_tensor_1d(ctx, type, dims[0])
                                              : ggml_new_tensor_2d(ctx, type, dims[0], dims[1]);
            ggml_set_name(x, name.c_str());
        }
    }
    ~Headers() { ggml_free(ctx); }
};

// What one bind call produces. The pointers refer to headers owned by the Headers context and must
// not be used after it is freed. The pairs in extras are indexed by layer.
struct Bound {
    velora_status status = VELORA_OK;
    ggml_tensor *token_embd = nullptr, *output_norm = nullptr;
    std::vector<llm::DecoderBlock> blocks;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> extras;
};

// The family form: no query/key norms (the shape's), two extras after each block, a per-block gate/up line.
llm::DecoderShape without_qk_norms() {
    llm::DecoderShape s = shape();
    s.qk_norm = false;
    return s;
}

// The callback holds a reference to out, so the returned options must not be used after that Bound
// is gone.
llm::DecoderBindOptions family_options(Bound &out) {
    llm::DecoderBindOptions o;
    o.gate_up_line = "fam: gate/up differ at layer %d";
    o.layer_extras = [&out](velora::catalog::Binder &b, int layer) {
        // Grows the list to cover this layer, so that back() is the layer's own pair: layer 1
        // gives size 2 and entry 1. This relies on layers arriving in ascending order. The
        // reference e is good only until the next resize.
        out.extras.resize(static_cast<size_t>(layer) + 1);
        auto &e = out.extras.back();
        b.bind_layer(e.first, "dec.blocks.%d.extra.a.weight", layer, velora::catalog::k_matrix, {kHidden, kExtra});
        b.bind_layer(e.second, "dec.blocks.%d.extra.b.weight", layer, velora::catalog::k_matrix, {kExtra, kHidden});
    };
    return o;
}

TEST(LlmDecoderBind, FamilyOptions) {
    struct Case {
        const char *what;
        std::set<std::string> omit;
        std::string f16;
        bool defaults;       // the plain overload (query/key norms, the kit's gate/up line)
        const char *message; // NULL: binds
    };
    // The last case carries two faults at once, an F16 up matrix beside an F32 gate in layer 0 and
    // a missing extra in layer 1; the line that gets logged shows which is checked first. In the
    // plain case the headers have no query norms, so layer 0 is refused.
    const std::vector<Case> cases = {
        {"family form binds", {}, "", false, nullptr},
        {"the plain form asks for query norms", {}, "", true, "dec.blocks.0.attn.q_norm.weight"},
        {"an extra missing in layer 1", {"dec.blocks.1.extra.b.weight"}, "", false, "dec.blocks.1.extra.b.weight"},
        // The family's line is checked after each block, before a later block's refusal.
        {"gate/up of layer 0 before a missing extra of layer 1",
         {"dec.blocks.1.extra.a.weight"},
         "dec.blocks.0.ffn.up.weight",
         false,
         "fam: gate/up differ at layer 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Headers h(c.omit, c.f16);
        Bound out;
        LogCapture log;
        // The plain overload takes the shape with query and key norms and no options; the other
        // takes the shape without them plus the family's options. Both read the same headers.
        if (c.defaults)
            out.status = llm::bind_decoder(h.ctx, "fam", "fam.n_layers", "dec.blocks.%d.", shape(), out.token_embd,
                                           out.blocks, out.output_norm);
        else
            out.status = llm::bind_decoder(h.ctx, "fam", "fam.n_layers", "dec.blocks.%d.", without_qk_norms(),
                                           family_options(out), out.token_embd, out.blocks, out.output_norm);
        // A refused case ends here, since what a failed bind leaves in the outputs is not part of
        // the expectation.
        if (c.message != nullptr) {
            EXPECT_EQ(out.status, VELORA_ERR_GGUF_LOAD);
            EXPECT_TRUE(log.contains(c.message)) << c.message;
            continue;
        }
        ASSERT_EQ(out.status, VELORA_OK);
        // The sizes are asserted, not just expected, because the loop below indexes both lists.
        ASSERT_EQ(out.blocks.size(), 2u);
        ASSERT_EQ(out.extras.size(), 2u);
        for (int l = 0; l < 2; ++l) {
            const llm::DecoderBlock &b = out.blocks[static_cast<size_t>(l)];
            EXPECT_EQ(b.q_norm_w, nullptr);
            EXPECT_EQ(b.k_norm_w, nullptr);
            // Comparing names shows that each layer's tensors landed in their own block; a
            // non-null check would also pass if both blocks held the tensors of layer 0.
            EXPECT_EQ(std::string(ggml_get_name(b.down_w)), "dec.blocks." + std::to_string(l) + ".ffn.down.weight");
            EXPECT_EQ(std::string(ggml_get_name(out.extras[static_cast<size_t>(l)].second)),
                      "dec.blocks." + std::to_string(l) + ".extra.b.weight");
        }
        EXPECT_NE(out.token_embd, nullptr);
        EXPECT_NE(out.output_norm, nullptr);
    }
}

// A family that bound the embedding itself (in its own catalog order) leaves the handle alone.
TEST(LlmDecoderBind, EmbeddingLeftToTheFamily) {
    // The embedding is left out of the headers, so an OK status is possible only if the binder
    // does not look for it when bind_token_embd is false.
    Headers h({"dec.token_embd.weight"}, "");
    Bound out;
    llm::DecoderBindOptions o = family_options(out);
    o.bind_token_embd = false;
    EXPECT_EQ(llm::bind_decoder(h.ctx, "fam", "fam.n_layers", "dec.blocks.%d.", without_qk_norms(), o, out.token_embd,
                                out.blocks, out.output_norm),
              VELORA_OK);
    EXPECT_EQ(out.token_embd, nullptr);
}

} // namespace
