// The ecapa_tdnn hook table and its language-id operations.
#include "arch.h"
#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/langid_session.h"

namespace velora {
namespace ecapa_tdnn {
namespace {

constexpr Arch make_arch() {
    Arch a = loaded_arch("ecapa_tdnn", load_header, load_weights);
    a.langid_ops = &k_langid_ops;
    return a;
}

} // namespace

const LangidOps k_langid_ops = {langid_labels, langid_new_session, langid_run};

const Arch arch = make_arch();

} // namespace ecapa_tdnn
} // namespace velora
