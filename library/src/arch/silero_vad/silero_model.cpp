/*
 * Turns the tensors of a GGUF file into a model ready for scoring. load_header reads the
 * hyperparameters into a new Model; load_weights then reopens the file, binds its tensors by name
 * and shape, sets up backends and buffers, streams the data in and derives further weights from
 * it. The order matters: binding needs the hyperparameters, and the derivation reads tensor data
 * back through the backend, so it has to follow the streaming. Derived tensors get a context and
 * buffer of their own, while the recurrent and head weights are also copied to host vectors on the
 * model.
 */
#include "arch/silero_vad/silero_model.h"

#include <cstdio>
#include <memory>

#include "common/load/model_header.h"
#include "common/load/role_weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "log.h"

namespace velora {
namespace silero_vad {
namespace {

constexpr const char *k_caller = "silero_vad";
constexpr uint32_t k_vad_role = 8;
constexpr uint32_t k_family_feature = 8;

// Copies a tensor back from whichever backend holds it. The byte count assumes F32, which
// bind_weights enforces for the file's tensors.
std::vector<float> read_tensor(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void upload(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Rows 0..n_bins-1 of each quadrature half, each half padded with zero rows to n_bins_padded.
std::vector<float> padded_basis(const HParams &hp, const std::vector<float> &basis) {
    const size_t n_fft = static_cast<size_t>(hp.n_fft), bins = static_cast<size_t>(hp.n_bins),
                 padded = static_cast<size_t>(hp.n_bins_padded);
    std::vector<float> out(n_fft * 2 * padded, 0.0f);
    // With 3 bins padded to 4, source rows 0-2 stay in place, the second half moves from rows 3-5
    // to rows 4-6, and rows 3 and 7 stay zero.
    for (size_t half = 0; half < 2; ++half)
        for (size_t b = 0; b < bins; ++b)
            for (size_t i = 0; i < n_fft; ++i)
                out[(half * padded + b) * n_fft + i] = basis[(half * bins + b) * n_fft + i];
    return out;
}

// Layer n's kernel-3 convolution (one zero step of padding each side, its stride) over all time
// steps of one frame, as one dense matrix of dense_rows x dense_cols, activations step-major.
std::vector<float> dense_conv(const HParams &hp, int n, const std::vector<float> &kernel) {
    const int64_t cin = hp.encoder_channels[n], cout = hp.encoder_channels[n + 1];
    const int64_t cin_cols = hp.dense_in_channels(n), t_in = hp.steps_in(n), t_out = hp.encoder_steps[n];
    const int64_t stride = hp.encoder_strides[n], cols = hp.dense_cols(n);
    std::vector<float> out(static_cast<size_t>(cols * hp.dense_rows(n)), 0.0f);
    for (int64_t t = 0; t < t_out; ++t)
        for (int64_t o = 0; o < cout; ++o)
            for (int64_t k = 0; k < 3; ++k) {
                // Input step under kernel tap k. With stride 2, output step 0 covers steps -1, 0
                // and 1, and output step 1 covers 1, 2 and 3.
                const int64_t s = t * stride + k - 1;
                // A tap on the padding would multiply a zero, so its matrix entries are simply
                // left at zero.
                if (s < 0 || s >= t_in) continue;
                // The row belongs to output step t, channel o; the columns of input step s start
                // at s * cin_cols. Just the first cin of them are filled, so where cin_cols is
                // larger the rest stay zero.
                float *row = &out[static_cast<size_t>((t * cout + o) * cols + s * cin_cols)];
                for (int64_t c = 0; c < cin; ++c)
                    row[c] = kernel[static_cast<size_t>((o * cin + c) * 3 + k)];
            }
    return out;
}

} // namespace

// load_weights and the scoring operations compare this pointer before they downcast to Model.
Model::Model() { this->arch = &velora::silero_vad::arch; }

Model::~Model() = default;

velora_status bind_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t h4 = 4 * int64_t{hp.lstm_hidden};
    auto bind = [&](ggml_tensor *&slot, const char *name, const std::vector<int64_t> &ne) {
        slot = weights::find_tensor(ctx, name, f32, ne, k_caller);
        return slot != nullptr;
    };
    // ggml lists the fastest-varying dimension first: this is 2 * n_bins rows of n_fft values, the
    // layout padded_basis indexes.
    if (!bind(w.stft_basis, "frontend.stft_basis", {hp.n_fft, 2 * int64_t{hp.n_bins}})) return VELORA_ERR_GGUF_LOAD;
    for (int n = 0; n < k_encoder_layers; ++n) {
        char name[32];
        const int64_t cin = hp.encoder_channels[n], cout = hp.encoder_channels[n + 1];
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", n);
        if (!bind(w.enc_conv_weight[n], name, {3, cin, cout})) return VELORA_ERR_GGUF_LOAD;
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", n);
        if (!bind(w.enc_conv_bias[n], name, {cout})) return VELORA_ERR_GGUF_LOAD;
    }
    // The chain stops at the first tensor that fails, leaving the later slots untouched.
    const bool ok = bind(w.lstm_weight_ih, "lstm.weight_ih", {hp.encoder_channels[k_encoder_layers], h4}) &&
                    bind(w.lstm_weight_hh, "lstm.weight_hh", {hp.lstm_hidden, h4}) &&
                    bind(w.lstm_bias_ih, "lstm.bias_ih", {h4}) && bind(w.lstm_bias_hh, "lstm.bias_hh", {h4}) &&
                    bind(w.head_weight, "head.weight", {hp.lstm_hidden}) && bind(w.head_bias, "head.bias", {1});
    return ok ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status build_derived_weights(Model &m) {
    const HParams &hp = m.hparams;
    Weights &w = m.weights;
    const int64_t h = hp.lstm_hidden, g = 4 * h;
    // Room for tensor metadata alone: the padded basis, a matrix and a bias for each of the four
    // layers, and the summed LSTM bias make ten, with one to spare. A tensor added below has to be
    // counted here.
    ggml_init_params ip = {11 * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    // Stored on the model before the next step that can fail, so the error return below does not
    // lose the context.
    m.derived.ctx = ctx;
    w.stft_basis_padded = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, 2 * int64_t{hp.n_bins_padded});
    for (int n = 0; n < k_encoder_layers; ++n) {
        w.enc_dense_weight[n] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dense_cols(n), hp.dense_rows(n));
        w.enc_dense_bias[n] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.dense_rows(n));
    }
    w.lstm_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, g);
    // The uploads below need this buffer, as the tensors have no data until it exists. A plan
    // without a primary backend ends in the same out-of-memory status as a failed allocation.
    m.derived.buffer = m.plan.primary != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary) : nullptr;
    if (m.derived.buffer == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    // The ggml scheduler uses this mark to place operations on the backend that holds their
    // weights.
    ggml_backend_buffer_set_usage(m.derived.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    upload(w.stft_basis_padded, padded_basis(hp, read_tensor(w.stft_basis)));
    for (int n = 0; n < k_encoder_layers; ++n) {
        upload(w.enc_dense_weight[n], dense_conv(hp, n, read_tensor(w.enc_conv_weight[n])));
        const std::vector<float> bias = read_tensor(w.enc_conv_bias[n]);
        std::vector<float> repeated;
        repeated.reserve(static_cast<size_t>(hp.dense_rows(n)));
        // The dense rows are step-major, so the channel biases repeat once per output step: {a, b}
        // over 3 steps becomes a, b, a, b, a, b.
        for (int32_t t = 0; t < hp.encoder_steps[n]; ++t)
            repeated.insert(repeated.end(), bias.begin(), bias.end());
        upload(w.enc_dense_bias[n], repeated);
    }
    // An LSTM adds both biases to the same gate sums, so one summed vector replaces them.
    std::vector<float> bias = read_tensor(w.lstm_bias_ih);
    const std::vector<float> bias_hh = read_tensor(w.lstm_bias_hh);
    for (size_t i = 0; i < bias.size(); ++i)
        bias[i] += bias_hh[i];
    upload(w.lstm_bias, bias);

    const std::vector<float> w_hh = read_tensor(w.lstm_weight_hh);
    m.w_hh_t.assign(static_cast<size_t>(h * g), 0.0f);
    // Transposes the recurrent matrix so that row k holds the weights from state unit k to all
    // gates side by side. With h = 2 and g = 8, the entry for k = 1, j = 3 moves from index 7 to
    // index 11.
    for (int64_t k = 0; k < h; ++k)
        for (int64_t j = 0; j < g; ++j)
            m.w_hh_t[static_cast<size_t>(k * g + j)] = w_hh[static_cast<size_t>(j * h + k)];
    m.head_weight_host = read_tensor(w.head_weight);
    m.head_bias_value = read_tensor(w.head_bias)[0];
    return VELORA_OK;
}

velora_status init_storage(Model &m, const velora_model_load_params *params, const std::string &path,
                           const gguf_context *gguf) {
    // The backends come first because both allocation paths below work from the plan passed here.
    const velora_status st = load_common::init_cpu_default_backends(m, m.plan, params, k_caller);
    if (st != VELORA_OK) return st;
    if (gguf != nullptr)
        return load_common::allocate_weights(path, gguf, m.weights_ctx, m.plan, params, k_caller, m.storage);
    return load_common::allocate_copied_weights(m.weights_ctx, m.plan, k_caller, m.storage);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<Model>(loader, out, k_default_variant, k_vad_role, k_family_feature,
                                   [&](Model &m) { return read_hparams(loader.gguf, m.hparams); });
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch check is what makes the downcast below valid.
    if (base == nullptr || base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    // The guard holds the reopened GGUF context until the function returns, since allocation and
    // streaming both still read it.
    const load_common::GgufGuard guard(load_common::reopen_for_tensor_data(loader.path, &m.weights_ctx, k_caller));
    if (guard == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = bind_weights(m.weights_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = init_storage(m, params, loader.path, guard.get());
    if (st == VELORA_OK)
        st = load_common::stream_tensor_data(loader.path, guard.get(), m.weights_ctx, k_caller, &m.storage);
    if (st == VELORA_OK && (st = build_derived_weights(m)) != VELORA_OK)
        log_msg(VELORA_LOG_ERROR, "%s: derived weight allocation failed", k_caller);
    return st;
}

} // namespace silero_vad
} // namespace velora
