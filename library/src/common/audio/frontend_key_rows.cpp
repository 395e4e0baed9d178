/*
 * Turns a caller's list of short key names into rows of one static table and hands the chosen
 * rows, in the caller's order, to the shared key reader. Each row ties a full key to the member it
 * fills.
 */
#include "common/audio/frontend_key_rows.h"

#include <cstring>
#include <vector>

#include "common/load/key_table.h"

namespace velora {
namespace {

using F = FrontendHParams;
using namespace key_rows;

constexpr const char *k_prefix = "stt.frontend.";

const std::vector<RequiredKey<F>> &frontend_rows() {
    static const std::vector<RequiredKey<F>> rows = {
        s("stt.frontend.type", &F::type),
        u("stt.frontend.num_mels", &F::num_mels),
        u("stt.frontend.sample_rate", &F::sample_rate),
        u("stt.frontend.n_fft", &F::n_fft),
        u("stt.frontend.win_length", &F::win_length),
        u("stt.frontend.hop_length", &F::hop_length),
        s("stt.frontend.window", &F::window),
        s("stt.frontend.normalize", &F::normalize),
        f("stt.frontend.dither", &F::dither),
        f("stt.frontend.pre_emphasis", &F::pre_emphasis),
        f("stt.frontend.f_min", &F::f_min),
        f("stt.frontend.f_max", &F::f_max),
        s("stt.frontend.pad_mode", &F::pad_mode),
        s("stt.frontend.mel_norm", &F::mel_norm),
        u("stt.frontend.chunk_length", &F::chunk_length),
        u("stt.frontend.n_samples", &F::n_samples),
        u("stt.frontend.nb_max_frames", &F::nb_max_frames),
    };
    return rows;
}

// Compares only what follows the prefix, so "n_fft" finds "stt.frontend.n_fft". The prefix length
// is skipped without a check, so every key in the table has to start with k_prefix. NULL when no
// row matches.
const RequiredKey<F> *row_named(const char *name) {
    const size_t n = std::strlen(k_prefix);
    for (const RequiredKey<F> &r : frontend_rows())
        if (std::strcmp(r.key + n, name) == 0) return &r;
    return nullptr;
}

} // namespace

velora_status read_required_frontend_keys(const gguf_context *ctx, std::initializer_list<const char *> names,
                                          const char *caller, FrontendHParams &fe) {
    // All names are resolved into this list first, so an unknown or NULL name returns before `fe`
    // is touched. A name given twice yields two rows.
    std::vector<RequiredKey<F>> rows;
    rows.reserve(names.size());
    for (const char *name : names) {
        const RequiredKey<F> *r = name == nullptr ? nullptr : row_named(name);
        if (r == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
        rows.push_back(*r);
    }
    return read_required_keys(ctx, rows, caller, fe);
}

} // namespace velora
