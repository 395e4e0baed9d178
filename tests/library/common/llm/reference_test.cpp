// The decoder kit against transformers: a seeded tiny Qwen3ForCausalLM (grouped queries, RMS-normalised
// queries and keys, tied head) gives the same teacher-forced logits and greedy tokens through the
// kit's prefill, step graph and greedy loop, at qwen3_asr's geometry and at canary_qwen's (three layers,
// three query heads a key/value head). The golden <family>/decoder.gguf files are written by
// tools/reference/qwen3_asr/make_decoder_case.py (CONFIG qwen3_asr or canary_qwen).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/greedy.h"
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

// The case's tensors on the CPU backend.
class Case {
  public:
    explicit Case(const char *family) {
        const std::string golden = velora_test::reference_file(family, "decoder.gguf");
        backend_ = ggml_backend_cpu_init();
        ggml_context *data = nullptr;
        gguf_init_params gp{false, &data};
        gguf_ = gguf_init_from_file(golden.c_str(), gp);
        EXPECT_NE(gguf_, nullptr);
        if (gguf_ == nullptr) return;
        ggml_init_params ip{static_cast<size_t>(gguf_get_n_tensors(gguf_) + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        for (ggml_tensor *t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t))
            ggml_set_name(ggml_dup_tensor(ctx_, t), t->name);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        for (ggml_tensor *t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t))
            ggml_backend_tensor_set(ggml_get_tensor(ctx_, t->name), t->data, 0, ggml_nbytes(t));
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

void check_case(const char *family) {
    Case c(family);
    ASSERT_TRUE(c.ok());
    llm::DecoderView view = c.view();
    const std::vector<int32_t> prompt = c.host<int32_t>("golden.prompt");
    const std::vector<float> want = c.host<float>("golden.logits");
    const std::vector<int32_t> greedy = c.host<int32_t>("golden.greedy");
    ASSERT_EQ(want.size(), prompt.size() * static_cast<size_t>(view.vocab));

    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        llm::AudioLlmSession s;
        ggml_backend_t b = c.backend();
        s.sched = ggml_backend_sched_new(&b, nullptr, 1, 16384, false, true);
        lm::KvCache cache;
        ASSERT_TRUE(lm::kv_init(cache, b, 64, view.params.head_dim, view.params.n_kv_heads,
                                static_cast<int>(view.blocks.size()), GGML_TYPE_F32));
        llm::SplicedPrompt sp;
        sp.ids = prompt.data();
        sp.n_tokens = static_cast<int32_t>(prompt.size());
        llm::PrefillOpts opts;
        opts.flash = flash;
        opts.all_logits = true;
        llm::PrefillOutcome all;
        ASSERT_EQ(llm::run_prefill(s, view, cache, sp, opts, "reference", 16u << 20, all), VELORA_OK);
        EXPECT_LT(max_abs_diff(all.logits, want), flash ? kFlashTol : kSoftmaxTol);

        // Prefill then greedy steps give transformers' greedy continuation.
        opts.all_logits = false;
        llm::PrefillOutcome pre;
        ASSERT_EQ(llm::run_prefill(s, view, cache, sp, opts, "reference", 16u << 20, pre), VELORA_OK);
        std::vector<int32_t> tokens{pre.first_token};
        llm::GreedyConfig g;
        g.budget = static_cast<int32_t>(greedy.size());
        g.n_kv = 64;
        g.kv_cap = 64;
        g.backend = b;
        g.flash = flash;
        g.step_caller = "reference step";
        g.run_caller = "reference";
        llm::Stop stop;
        ASSERT_EQ(llm::run_greedy(s, view, cache, g, tokens, stop), VELORA_OK);
        EXPECT_EQ(tokens, greedy);
        cache.free();
    }
}

TEST(DecoderReference, TeacherForcedLogitsAndGreedyTokensMatchTransformers) { check_case("qwen3_asr"); }

TEST(DecoderReference, CanaryQwenGeometryMatchesTransformers) { check_case("canary_qwen"); }

} // namespace
