// The nemotron3 diarizer's hook table and its diarize operation table.
#include "arch.h"
#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"

namespace velora {
namespace nemotron3_diar {
namespace {

constexpr DiarizeOps make_diarize_ops() {
    DiarizeOps o{};
    o.max_speakers = diarize_max_speakers;
    o.new_session = diarize_new_session;
    o.run_validate = diarize_run_validate;
    o.run = diarize_run;
    o.stream_begin = diarize_stream_begin;
    o.stream_feed = diarize_stream_feed;
    o.stream_flush = diarize_stream_flush;
    o.stream_reset = diarize_stream_reset;
    return o;
}

} // namespace

const DiarizeOps k_diarize_ops = make_diarize_ops();

namespace {

constexpr Arch make_arch() {
    Arch a;
    a.name = "nemotron3_diar";
    a.load_header = load_header;
    a.load_weights = load_weights;
    a.accepts_ext_kind = accepts_ext_kind;
    a.diarize_ops = &k_diarize_ops;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace nemotron3_diar
} // namespace velora
