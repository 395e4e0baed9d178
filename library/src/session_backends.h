// The compute backends of one session.
#pragma once

#include "backend_plan.h"

namespace velora {

// Fills the empty plan `own` with a session's own compute backends: for every backend of the model's
// plan one initialised anew from the same device, in the same order (so the CPU backend comes last,
// as ggml's scheduler requires), with the model plan's request and primary kind. The weights stay in
// the model's buffers, which every backend of their device reads; what a backend keeps between
// computations (the CPU backend's work buffer and thread count, a GPU backend's command queue) then
// belongs to one session, and sessions of one model compute on different threads without meeting.
// False for an empty model plan, or after the error line "<caller>: failed to initialize a session
// backend on device <name>", with `own` left empty.
bool init_session_backends(const BackendPlan &model_plan, BackendPlan &own, const char *caller);

} // namespace velora
