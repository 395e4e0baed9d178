/*
 * Turns an opened GGUF file into a usable ecapa_tdnn model in two steps. load_header reads the
 * hyperparameters and the label table into the Model. load_weights takes that same object, builds
 * the mel front end, binds and retypes the tensors, allocates them and streams their data in.
 * build_derived_weights comes last, because it reads the block-0 kernel back from the loaded
 * tensor to lay it out for the im2col product. The steps share the Model's contexts, plan and
 * storage, and the first failing status ends the load.
 */
#include "arch/ecapa_tdnn/ecapa_model.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/load/model_header.h"
#include "common/load/role_weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

constexpr uint32_t k_langid_role = VELORA_ROLE_LANGID;
// Set as every role family of the library sets it; nothing in this family reads it.
constexpr uint32_t k_family_feature = 8;
// The only widening this family makes: Q8_0 matrices run as F16.
const std::vector<load_common::Widening> k_widenings = {load_common::k_widen_q8_0_to_f16};

// Mixes settings from the file with values fixed for this family. f_max is half the 16000 Hz
// sample rate that read_hparams insists on. The filterbank stays unset here; install_front_end
// fills it from the file.
MelConfig mel_config(const HParams &hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = hp.log_clamp_min;
    c.top_db = hp.top_db;
    c.ceil_frames = false;
    return c;
}

velora_status install_front_end(Model &m, const Loader &loader) {
    const HParams &hp = m.hparams;
    MelConfig cfg = mel_config(hp);
    // One weight per mel band and FFT bin: 80 bands with n_fft 400 give 80 x (200 + 1) = 16080
    // values. The casts make the product a size_t one.
    const size_t expected = static_cast<size_t>(hp.num_mels) * (static_cast<size_t>(hp.n_fft) / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank", expected, k_family,
                                             cfg.filterbank) != load_common::f32_read_ok)
        return refuse_load(k_family, "frontend.mel_filterbank missing or unreadable (expected %zu f32 values)",
                           expected);
    // Emplaced only once the filterbank has been read, so a refused load leaves the optional
    // empty.
    m.mel.emplace(cfg);
    return VELORA_OK;
}

velora_status read_labels(const gguf_context *gguf, Model &m) {
    std::vector<std::string> codes, names, aliases;
    if (read_string_array_kv(gguf, "stt.langid.labels.codes", codes) != 1 ||
        read_string_array_kv(gguf, "stt.langid.labels.names", names) != 1)
        return refuse_load(k_family, "stt.langid.labels.codes / names missing or not string arrays");
    // Aliases are optional: only result 2, a key of the wrong type, is refused, while codes and
    // names must both return 1.
    if (read_string_array_kv(gguf, "stt.langid.labels.aliases", aliases) == 2)
        return refuse_load(k_family, "stt.langid.labels.aliases is not a string array");
    return build_langid_labels(std::move(codes), std::move(names), aliases, k_family, m.labels);
}

} // namespace

Model::Model() { this->arch = &velora::ecapa_tdnn::arch; }

Model::~Model() = default;

velora_status stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                             const load_common::WeightStorage &storage) {
    return load_common::stream_widened_tensor_data(path, gguf, ctx, k_widenings, k_family, &storage);
}

// Must run after stream_weights, since it copies the kernel's contents and not just its shape.
velora_status build_derived_weights(Model &m) {
    const HParams &hp = m.hparams;
    Weights &w = m.weights;
    // Room for tensor descriptors only; with no_alloc the values live in the backend buffer
    // allocated below.
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    // Stored in the model before the next step that can fail, so an early return does not lose the
    // context.
    m.derived.ctx = ctx;
    const int64_t cols = hp.im2col_cols(), c = hp.block_channels(), mels = hp.num_mels, taps = hp.kernel_sizes[0];
    // Taking the kernel's own type lets the values be moved as raw bytes, without conversion.
    ggml_tensor *t = ggml_new_tensor_2d(ctx, w.blk0_weight->type, cols, c);
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    // Without a primary backend the buffer stays null, which is reported as out of memory as well.
    m.derived.buffer = m.plan.primary != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, m.plan.primary) : nullptr;
    if (m.derived.buffer == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // Row c: tap 0's num_mels values of output channel c, then tap 1's, ..., then zeros.
    const size_t es = ggml_type_size(t->type);
    std::vector<unsigned char> kernel(ggml_nbytes(w.blk0_weight));
    // Goes through the backend because the weight's buffer need not be host memory.
    ggml_backend_tensor_get(w.blk0_weight, kernel.data(), 0, kernel.size());
    // The zero fill supplies the padding columns past taps * mels, which the loop does not write.
    std::vector<unsigned char> image(ggml_nbytes(t), 0);
    // The source is [mels, c, taps], so channels lie together within a tap; the target puts the
    // taps together within a channel. With 80 mels and 1024 channels, tap 1 of channel 2 moves
    // from element (1 * 1024 + 2) * 80 = 82080 to 2 * cols + 80.
    for (int64_t tap = 0; tap < taps; ++tap)
        for (int64_t ch = 0; ch < c; ++ch)
            std::memcpy(&image[static_cast<size_t>((ch * cols + tap * mels)) * es],
                        &kernel[static_cast<size_t>((tap * c + ch) * mels) * es], static_cast<size_t>(mels) * es);
    ggml_backend_tensor_set(t, image.data(), 0, image.size());
    w.blk0_weight_im2col = t;
    return VELORA_OK;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<Model>(loader, out, k_default_variant, k_langid_role, k_family_feature, [&](Model &m) {
        velora_status st = read_hparams(loader.gguf, m.hparams);
        if (st != VELORA_OK) return st;
        if ((st = read_labels(loader.gguf, m)) != VELORA_OK) return st;
        // The class count is the number of label codes, not a key of its own, so it has to follow
        // read_labels. It is set here so that build_weights later receives complete
        // hyperparameters.
        m.hparams.n_classes = static_cast<int32_t>(m.labels.codes.size());
        return VELORA_OK;
    });
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch pointer identifies the concrete type, which is what makes the static_cast below
    // valid.
    if (base == nullptr || base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    velora_status st = install_front_end(m, loader);
    if (st != VELORA_OK) return st;
    // Held until the function returns, because allocate_weights and stream_weights both use the
    // reopened GGUF context.
    const load_common::GgufGuard guard(load_common::reopen_for_tensor_data(loader.path, &m.weights_ctx, k_family));
    if (guard == nullptr) return VELORA_ERR_GGUF_LOAD;
    if ((st = build_weights(m.weights_ctx, m.hparams, m.weights)) != VELORA_OK) return st;
    // Comes after binding, so build_weights sees the tensor types as stored, and before
    // allocation, so the buffers fit the widened types: 32 values take 34 bytes in Q8_0 but 64 in
    // F16.
    if ((st = load_common::retype_for_widening(m.weights_ctx, k_widenings, k_family)) != VELORA_OK) return st;
    // Fills m.plan, which allocate_weights needs next and build_derived_weights uses for its
    // primary backend.
    if ((st = load_common::init_model_backends(m, m.plan, params, k_family)) != VELORA_OK) return st;
    st = load_common::allocate_weights(loader.path, guard.get(), m.weights_ctx, m.plan, params, k_family, m.storage);
    if (st != VELORA_OK) return st;
    if ((st = stream_weights(loader.path, guard.get(), m.weights_ctx, m.storage)) != VELORA_OK) return st;
    if ((st = build_derived_weights(m)) != VELORA_OK)
        log_msg(VELORA_LOG_ERROR, "%s: derived weight allocation failed", k_family);
    return st;
}

} // namespace ecapa_tdnn
} // namespace velora
