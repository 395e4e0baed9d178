// The whisper hook table.
#include "arch.h"
#include "arch/whisper/legacy_model.h"
#include "arch/whisper/run_batch.h"
#include "arch/whisper/run_validate.h"
#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_run.h"
#include "arch/whisper/whisper_session.h"

namespace velora {
namespace whisper {
namespace {

// Hooks for the older .bin format: one that claims a file, then header and weight loading.
constexpr LegacyLayout k_legacy_layout = {claims_legacy_file, load_from_bin_header, load_from_bin_weights};

// Starts from the shared batch ASR table and overrides the whisper-specific entries.
constexpr Arch make_arch() {
    Arch a = batch_asr_arch("whisper", whisper_load_header, whisper_load_weights, whisper_init_context, whisper_run,
                            whisper_run_batch);
    a.accepts_ext_kind = whisper_accepts_ext_kind;
    a.run_validate = whisper_run_validate;
    // The layout has static storage, so this pointer stays valid for the program's lifetime.
    a.legacy_layout = &k_legacy_layout;
    return a;
}

} // namespace

const Arch arch = make_arch();

} // namespace whisper
} // namespace velora
