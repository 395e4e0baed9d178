// The voxtral_realtime hook table.
#include "arch.h"
#include "arch/voxtral_realtime/run_parts.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"

namespace velora {
namespace voxtral_realtime {
namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "voxtral_realtime";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.init_context = init_context;
    a.run = run;
    a.run_batch = run_batch;
    a.stream_validate = stream_validate;
    a.stream_begin = stream_begin;
    a.stream_feed = stream_feed;
    a.stream_finalize = stream_finalize;
    a.stream_reset = stream_reset;
    a.accepts_ext_kind = accepts_ext_kind;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace voxtral_realtime
} // namespace velora
