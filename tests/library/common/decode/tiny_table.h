// A CPU session and a one-hot transition table of k_tiny_vocab tokens (row t holds a 1 at next(t)):
// the weights of the tiny decoder graphs the decode-kit tests run.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "session.h"

namespace decode_test {

constexpr int32_t k_tiny_vocab = 8;

class TinyTable {
  public:
    explicit TinyTable(int32_t (*next)(int32_t)) {
        cpu = ggml_backend_cpu_init();
        session.sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
        weights = ggml_init({ggml_tensor_overhead(), nullptr, true});
        trans = ggml_new_tensor_2d(weights, GGML_TYPE_F32, k_tiny_vocab, k_tiny_vocab);
        buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
        std::vector<float> t(k_tiny_vocab * k_tiny_vocab, 0.0f);
        for (int32_t tok = 0; tok < k_tiny_vocab; ++tok)
            t[static_cast<size_t>(tok * k_tiny_vocab + next(tok))] = 1;
        ggml_backend_tensor_set(trans, t.data(), 0, ggml_nbytes(trans));
    }
    ~TinyTable() {
        session.release_scratch();
        ggml_backend_buffer_free(buffer);
        ggml_free(weights);
        ggml_backend_free(cpu);
    }
    TinyTable(const TinyTable &) = delete;
    TinyTable &operator=(const TinyTable &) = delete;

    velora::SessionCore session;
    ggml_backend_t cpu = nullptr;
    ggml_context *weights = nullptr;
    ggml_tensor *trans = nullptr; // (V, V): row t is next(t)'s one-hot logits
    ggml_backend_buffer_t buffer = nullptr;
};

} // namespace decode_test
