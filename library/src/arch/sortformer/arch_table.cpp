// The sortformer hook table and its diarize operation table.
#include "arch.h"
#include "arch/sortformer/sortformer_model.h"
#include "arch/sortformer/sortformer_session.h"

namespace velora {
namespace sortformer {

const DiarizeOps k_diarize_ops = VELORA_DIARIZE_OPS_TABLE();

namespace {

constexpr Arch make_arch() {
    Arch a = loaded_arch("sortformer", sortformer_load_header, sortformer_load_weights);
    a.accepts_ext_kind = sortformer_accepts_ext_kind;
    a.diarize_ops = &k_diarize_ops;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace sortformer
} // namespace velora
