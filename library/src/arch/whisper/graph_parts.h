// The whisper graph builders take their projections, attention and feed-forward block from the
// whisper-style encoder kit.
#pragma once

#include "common/whisper_encoder/parts.h"

namespace velora {
namespace whisper {
namespace detail {
using namespace whisper_encoder::parts;
} // namespace detail
} // namespace whisper
} // namespace velora
