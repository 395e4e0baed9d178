// The whisper hook table.
#include "arch.h"
#include "arch/whisper/run_batch.h"
#include "arch/whisper/run_validate.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_session.h"

namespace velora {
namespace whisper {

const Arch arch = {
    "whisper",
    whisper_load_header,
    whisper_load_weights,
    whisper_init_context,
    whisper_run,
    whisper_run_batch,
    nullptr, // stream_validate
    nullptr, // stream_begin
    nullptr, // stream_feed
    nullptr, // stream_finalize
    nullptr, // stream_reset
    whisper_accepts_ext_kind,
    whisper_run_validate,
    nullptr, // diarize_ops
    nullptr, // langid_ops
    nullptr, // vad_ops
    nullptr, // turn_ops
};

} // namespace whisper
} // namespace velora
