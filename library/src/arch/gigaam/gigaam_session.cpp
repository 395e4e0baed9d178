/*
 * Opens sessions for this family's models and, when scratch is released, drops the encoder output
 * handle and any oversized host buffers.
 */
#include "arch/gigaam/gigaam_session.h"

#include "arch/gigaam/gigaam_model.h"
#include "common/session/bound_session.h"

namespace velora {
namespace gigaam {
namespace {

void trim(std::vector<float> &v) {
    // Swapping with an empty vector gives the storage back, which clear() would not. The limit
    // equals 1048576 floats; smaller buffers keep their contents and capacity.
    if (v.capacity() * sizeof(float) > k_kept_buffer_bytes) std::vector<float>().swap(v);
}

} // namespace

void GigaamSession::on_scratch_released() {
    enc_out = nullptr;
    trim(mel);
    trim(window_mel);
    trim(enc);
}

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    return init_bound_session<GigaamSession>(model, arch, params, out);
}

} // namespace gigaam
} // namespace velora
