// Handing a stream's finished output rows to the caller.
#pragma once

#include "arch.h"
#include "arch/nemotron3_diar/hparams.h"
#include "arch/nemotron3_diar/nemotron3_session.h"

namespace velora {
namespace nemotron3_diar {

// The pending rows that cover received mel frames (rows past the last frame are held back) move to
// `out`; the rest are dropped.
void hand_out_rows(Utterance &u, const Nemotron3DiarHParams &hp, DiarizeProbs &out);

} // namespace nemotron3_diar
} // namespace velora
