/*
 * Reads optional counts and front-end tables from a GGUF file and compares the tokenizer with the
 * decoder, turning anything present but unfit into a failed load. Absence is not an error for the
 * counts or tables, which then keep what the caller or mel_config set.
 */
#include "common/llm/model_setup.h"

#include "gguf.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace llm {

// The returned reader captures both pointers, not copies of what they point to, so ctx and caller
// must outlive it.
std::function<velora_status(const char *key, int32_t &out)> family_count_reader(const gguf_context *ctx,
                                                                                const char *caller) {
    return [ctx, caller](const char *key, int32_t &out) {
        uint32_t v = 0;
        const int found = read_uint32_kv(ctx, key, v);
        // The range is tested before the cast: 2147483647 is accepted, while 2147483648 is refused
        // instead of turning negative.
        if (found == 2 || (found == 1 && v > static_cast<uint32_t>(INT32_MAX)))
            return refuse_load(caller, "\"%s\" has wrong type", key);
        if (found == 1) out = static_cast<int32_t>(v);
        return VELORA_OK;
    };
}

velora_status install_file_mel(const Loader &loader, const FrontendHParams &fe, const char *caller,
                               std::optional<MelFrontend> &mel) {
    MelConfig cfg = mel_config(fe);
    const size_t n_bins = static_cast<size_t>(fe.n_fft) / 2 + 1;
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank",
                                                 static_cast<size_t>(fe.num_mels) * n_bins, caller, cfg.filterbank);
    if (r == load_common::f32_read_ok || r == load_common::f32_read_absent)
        r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window",
                                                 static_cast<size_t>(fe.win_length), caller, cfg.window_coeffs);
    if (r != load_common::f32_read_ok && r != load_common::f32_read_absent) return VELORA_ERR_GGUF_LOAD;
    // Reached only once both reads have passed, so a refused load leaves the previous front end in
    // place.
    mel.reset();
    mel.emplace(cfg);
    return VELORA_OK;
}

velora_status check_tokenizer_vocab(const Tokenizer &vocab, int32_t vocab_size, const char *caller) {
    return check_decoder_vocabulary(caller, static_cast<int32_t>(vocab.size()), vocab_size, vocab.eos_id);
}

} // namespace llm
} // namespace velora
