#include "arch/parakeet/parakeet_run.h"

namespace velora {
namespace parakeet {

velora_status parakeet_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params) {
    (void)s;
    (void)pcm;
    (void)n_samples;
    (void)params;
    return VELORA_ERR_NOT_IMPLEMENTED;
}

} // namespace parakeet
} // namespace velora
