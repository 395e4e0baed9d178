// The run hook while whisper decoding is not built: sessions open, runs are refused.
#include "arch/whisper/whisper_run.h"
#include "log.h"

namespace velora {
namespace whisper {

velora_status whisper_run(velora_session *s, const float *pcm, int n, const velora_run_params *params) {
    (void)s;
    (void)pcm;
    (void)n;
    (void)params;
    log_msg(VELORA_LOG_ERROR, "whisper run: decoding is not available in this build");
    return VELORA_ERR_NOT_IMPLEMENTED;
}

} // namespace whisper
} // namespace velora
