// The voxtral_realtime hook table.
#include "arch.h"
#include "arch/voxtral_realtime/run_parts.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// Takes the load, session and offline run hooks from the batch table, then adds the five streaming
// hooks and the extension-kind check, so one table serves both ways of running.
constexpr Arch make_arch() {
    Arch a = batch_asr_arch("voxtral_realtime", load_header, load_weights, init_context, run, run_batch);
    set_stream_hooks(a, stream_validate, stream_begin, stream_feed, stream_finalize, stream_reset, accepts_ext_kind);
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace voxtral_realtime
} // namespace velora
