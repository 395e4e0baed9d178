// The nemotron3 diarizer's hook table and its diarize operation table.
#include "arch.h"
#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/nemotron3_session.h"

namespace velora {
namespace nemotron3_diar {
const DiarizeOps k_diarize_ops = VELORA_DIARIZE_OPS_TABLE();

namespace {

constexpr Arch make_arch() {
    Arch a = loaded_arch("nemotron3_diar", load_header, load_weights);
    a.accepts_ext_kind = accepts_ext_kind;
    a.diarize_ops = &k_diarize_ops;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace nemotron3_diar
} // namespace velora
