// The decoder kit against transformers: a seeded tiny Qwen3ForCausalLM (grouped queries, RMS-normalised
// queries and keys, tied head) gives the same teacher-forced logits and greedy tokens through the
// kit's prefill, step graph and greedy loop, at qwen3_asr's geometry and at canary_qwen's (three layers,
// three query heads a key/value head); at a geometry of whole Q8_0 blocks with an 80-token prompt,
// also with Q8_0 matrices, within that format's error. The golden <family>/decoder.gguf and
// qwen3_asr/decoder_q8.gguf files are written by tools/reference/qwen3_asr/make_decoder_case.py
// (CONFIG qwen3_asr, canary_qwen or qwen3_asr_q8).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/greedy.h"
#include "common/nn/sgemm_kernel.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "support/reference_case.h"

namespace {

namespace lm = velora::causal_lm;
namespace llm = velora::llm;

// Flash attention rounds Q, K and V through F16 on the CPU: observed 4e-4 on logits of unit scale.
constexpr double kFlashTol = 3e-3;
// The soft-max path: observed 2e-6.
constexpr double kSoftmaxTol = 1e-4;

// The bounds of one case: on the logits by attention path, and how many greedy tokens must match.
struct Bounds {
    double flash, softmax;
    size_t greedy_prefix; // leading greedy tokens that must match (all: SIZE_MAX)
};
const Bounds k_f32_bounds{kFlashTol, kSoftmaxTol, SIZE_MAX};

// The case's tensors on the CPU backend; the matrices stored as `matrices` (F32 as the file holds
// them, or quantized as a model file of that type stores them).
class Case {
  public:
    explicit Case(const char *family, const char *file = "decoder.gguf", ggml_type matrices = GGML_TYPE_F32) {
        const std::string golden = velora_test::reference_file(family, file);
        backend_ = ggml_backend_cpu_init();
        ggml_context *data = nullptr;
        gguf_init_params gp{false, &data};
        gguf_ = gguf_init_from_file(golden.c_str(), gp);
        EXPECT_NE(gguf_, nullptr);
        if (gguf_ == nullptr) return;
        ggml_init_params ip{static_cast<size_t>(gguf_get_n_tensors(gguf_) + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        const auto stored = [matrices](const ggml_tensor *t) {
            const bool matrix = std::string(t->name).rfind("dec.", 0) == 0 && ggml_n_dims(t) == 2;
            return matrix && t->type == GGML_TYPE_F32 ? matrices : t->type;
        };
        for (ggml_tensor *t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t))
            ggml_set_name(ggml_new_tensor(ctx_, stored(t), GGML_MAX_DIMS, t->ne), t->name);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        for (ggml_tensor *t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t)) {
            ggml_tensor *dst = ggml_get_tensor(ctx_, t->name);
            if (dst->type == t->type) {
                ggml_backend_tensor_set(dst, t->data, 0, ggml_nbytes(t));
                continue;
            }
            std::vector<char> bytes(ggml_nbytes(dst));
            ggml_quantize_chunk(dst->type, static_cast<const float *>(t->data), bytes.data(), 0, t->ne[1], t->ne[0],
                                nullptr);
            ggml_backend_tensor_set(dst, bytes.data(), 0, bytes.size());
        }
        ggml_free(data);
    }
    ~Case() {
        packed_.free();
        if (buf_ != nullptr) ggml_backend_buffer_free(buf_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        if (gguf_ != nullptr) gguf_free(gguf_);
        ggml_backend_free(backend_);
    }

    bool ok() const { return buf_ != nullptr; }
    ggml_backend_t backend() const { return backend_; }
    uint32_t u32(const char *key) const { return gguf_get_val_u32(gguf_, gguf_find_key(gguf_, key)); }
    float f32(const char *key) const { return gguf_get_val_f32(gguf_, gguf_find_key(gguf_, key)); }
    ggml_tensor *t(const std::string &name) const { return ggml_get_tensor(ctx_, name.c_str()); }

    template <typename T> std::vector<T> host(const char *name) const {
        ggml_tensor *x = t(name);
        std::vector<T> v(static_cast<size_t>(ggml_nelements(x)));
        ggml_backend_tensor_get(x, v.data(), 0, ggml_nbytes(x));
        return v;
    }

    llm::DecoderView view() {
        llm::DecoderView v;
        v.token_embd = v.output = t("dec.token_embd.weight");
        v.output_norm = t("dec.output_norm.weight");
        const int layers = static_cast<int>(u32("case.num_hidden_layers"));
        std::vector<lm::GateUpEntry> entries;
        v.blocks.resize(static_cast<size_t>(layers));
        for (int i = 0; i < layers; ++i) {
            const std::string p = "dec.blocks." + std::to_string(i) + ".";
            lm::BlockView &b = v.blocks[static_cast<size_t>(i)];
            b.attn_norm = t(p + "norm_attn.weight");
            b.ffn_norm = t(p + "norm_ffn.weight");
            b.wq = t(p + "attn.q.weight");
            b.wk = t(p + "attn.k.weight");
            b.wv = t(p + "attn.v.weight");
            b.wo = t(p + "attn.o.weight");
            b.q_norm = t(p + "attn.q_norm.weight");
            b.k_norm = t(p + "attn.k_norm.weight");
            b.down = t(p + "ffn.down.weight");
            entries.push_back({t(p + "ffn.gate.weight"), t(p + "ffn.up.weight"), &b.gate_up});
        }
        EXPECT_EQ(lm::pack_gate_up(backend_, static_cast<int>(u32("case.hidden_size")),
                                   static_cast<int>(u32("case.intermediate_size")), entries, packed_, "reference"),
                  VELORA_OK);
        v.params.n_heads = static_cast<int32_t>(u32("case.num_attention_heads"));
        v.params.n_kv_heads = static_cast<int32_t>(u32("case.num_key_value_heads"));
        v.params.head_dim = static_cast<int32_t>(u32("case.head_dim"));
        v.params.rope_n_ctx_orig = static_cast<int32_t>(u32("case.max_position_embeddings"));
        v.params.rms_eps = f32("case.rms_norm_eps");
        v.params.rope_freq_base = f32("case.rope_theta");
        v.hidden = static_cast<int32_t>(u32("case.hidden_size"));
        v.vocab = static_cast<int32_t>(u32("case.vocab_size"));
        return v;
    }

  private:
    ggml_backend_t backend_ = nullptr;
    gguf_context *gguf_ = nullptr;
    ggml_context *ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    lm::PackedGateUpHandles packed_;
};

using velora_test::max_abs_diff;

// The case's checks; `logits` takes the soft-max path's teacher-forced logits.
void check_case(const char *family, const char *file = "decoder.gguf", ggml_type matrices = GGML_TYPE_F32,
                const Bounds &bounds = k_f32_bounds, std::vector<float> *logits = nullptr) {
    Case c(family, file, matrices);
    ASSERT_TRUE(c.ok());
    llm::DecoderView view = c.view();
    const std::vector<int32_t> prompt = c.host<int32_t>("golden.prompt");
    const std::vector<float> want = c.host<float>("golden.logits");
    const std::vector<int32_t> greedy = c.host<int32_t>("golden.greedy");
    ASSERT_EQ(want.size(), prompt.size() * static_cast<size_t>(view.vocab));
    // The prompt and the greedy tokens, in whole 64s.
    const int n_ctx = static_cast<int>((prompt.size() + greedy.size() + 63) / 64 * 64);

    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        llm::AudioLlmSession s;
        ggml_backend_t b = c.backend();
        s.sched = ggml_backend_sched_new(&b, nullptr, 1, 16384, false, true);
        lm::KvCache cache;
        ASSERT_TRUE(lm::kv_init(cache, b, n_ctx, view.params.head_dim, view.params.n_kv_heads,
                                static_cast<int>(view.blocks.size()), GGML_TYPE_F32));
        llm::SplicedPrompt sp;
        sp.ids = prompt.data();
        sp.n_tokens = static_cast<int32_t>(prompt.size());
        llm::PrefillOpts opts;
        opts.flash = flash;
        opts.all_logits = true;
        llm::PrefillOutcome all;
        ASSERT_EQ(llm::run_prefill(s, view, cache, sp, opts, "reference", 16u << 20, all), VELORA_OK);
        EXPECT_LT(max_abs_diff(all.logits, want), flash ? bounds.flash : bounds.softmax);
        if (!flash && logits != nullptr) *logits = all.logits;

        // Prefill then greedy steps give transformers' greedy continuation.
        opts.all_logits = false;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(s, view, cache, sp, opts, "reference", 16u << 20, pre), VELORA_OK);
        std::vector<int32_t> tokens{pre.first_token};
        llm::GreedyConfig g;
        g.budget = static_cast<int32_t>(greedy.size());
        g.n_kv = n_ctx;
        g.kv_cap = n_ctx;
        g.backend = b;
        g.flash = flash;
        g.step_caller = "reference step";
        g.run_caller = "reference";
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(s, view, cache, g, tokens, stop), VELORA_OK);
        if (bounds.greedy_prefix >= greedy.size()) {
            EXPECT_EQ(tokens, greedy);
        } else {
            ASSERT_GE(tokens.size(), bounds.greedy_prefix);
            EXPECT_EQ(
                std::vector<int32_t>(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(bounds.greedy_prefix)),
                std::vector<int32_t>(greedy.begin(), greedy.begin() + static_cast<ptrdiff_t>(bounds.greedy_prefix)));
        }
        cache.free();
    }
}

TEST(DecoderReference, TeacherForcedLogitsAndGreedyTokensMatchTransformers) { check_case("qwen3_asr"); }

TEST(DecoderReference, CanaryQwenGeometryMatchesTransformers) { check_case("canary_qwen"); }

TEST(DecoderReference, Q8CaseMatchesTransformersWithF32Matrices) { check_case("qwen3_asr", "decoder_q8.gguf"); }

TEST(DecoderReference, Q8MatricesStayNearTransformers) {
    // Q8_0 rounds each matrix value and each activation fed to a product to 1/254 of its block's
    // largest: observed 0.089 on logits of up to 1.4 and the first 9 of 12 greedy tokens, the same
    // through ggml_mul_mat. These bounds are the format's error with room; the comparison with
    // ggml_mul_mat's products below checks the kernel.
    const Bounds q8{0.15, 0.15, 8};
    std::vector<float> ours, ggml;
    check_case("qwen3_asr", "decoder_q8.gguf", GGML_TYPE_Q8_0, q8, &ours);
    // The 80-row prefill's products on the integer kernel give ggml_mul_mat's Q8_0 logits, up to
    // what another order of F32 sums moves when it flips an activation's rounding to Q8_0 in a
    // later product (observed 3e-3, against the format's 0.089).
    velora::ops::force_sgemm_fallback(true);
    check_case("qwen3_asr", "decoder_q8.gguf", GGML_TYPE_Q8_0, q8, &ggml);
    velora::ops::force_sgemm_fallback(false);
    ASSERT_EQ(ours.size(), ggml.size());
    EXPECT_LT(max_abs_diff(ours, ggml), 2e-2);
}

} // namespace
