// Packing of each decoder block's gate and up projections into one weight: placed on the model's own
// storage when gate and up already lie back to back, else copied into a buffer of its own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/nn/causal_lm.h"
#include "env.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace causal_lm {
namespace {

// The values index both k_reason_text and the reasons counters, so a new one goes before
// ALIAS_BLOCKER_COUNT with its text at the same place in the table. The count itself stands for
// "nothing blocks".
enum AliasBlocker {
    alias_blocked_disabled,
    alias_blocked_buffers,
    alias_blocked_view,
    alias_blocked_contiguous,
    alias_blocked_adjacent,
    alias_blocked_max_size,
    alias_blocked_padded,
    ALIAS_BLOCKER_COUNT
};

const char *const k_reason_text[ALIAS_BLOCKER_COUNT] = {
    "disabled by VELORA_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};

// The first condition that keeps the packed tensor off the model's storage, or ALIAS_BLOCKER_COUNT.
int alias_blocker(bool disabled, const ggml_tensor *gate, const ggml_tensor *up, const ggml_tensor *packed) {
    if (disabled) return alias_blocked_disabled;
    // The packed tensor is placed in one buffer, so both halves must lie in it. Ruling out null
    // data here also lets the adjacency test below do pointer arithmetic.
    if (gate->buffer == nullptr || gate->buffer != up->buffer || gate->data == nullptr || up->data == nullptr)
        return alias_blocked_buffers;
    if (gate->view_src != nullptr || up->view_src != nullptr) return alias_blocked_view;
    if (!ggml_is_contiguous(gate) || !ggml_is_contiguous(up)) return alias_blocked_contiguous;
    // Any alignment gap counts: a gate of 1000 bytes followed by up at offset 1024 is copied, as
    // the packed tensor has no room for a hole.
    if (static_cast<const char *>(gate->data) + ggml_nbytes(gate) != up->data) return alias_blocked_adjacent;
    const size_t max_size = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(gate->buffer));
    const size_t buf_size = ggml_backend_buffer_get_size(gate->buffer);
    // SIZE_MAX means the backend sets no limit. Otherwise the buffer must stay at least 16384
    // bytes below it: a limit of 1000000 blocks a buffer of 990000, because a tensor spanning gate
    // and up might cross from one view into the next.
    if (max_size != SIZE_MAX && max_size < buf_size + 16384) return alias_blocked_max_size;
    // If the backend wants more bytes than the data itself, the extra ones would fall on whatever
    // follows up in the model's buffer.
    if (ggml_backend_buffer_get_alloc_size(gate->buffer, packed) != ggml_nbytes(packed)) return alias_blocked_padded;
    return ALIAS_BLOCKER_COUNT;
}

} // namespace

// The packed tensors live in ctx, so the pointers handed out through GateUpEntry::out dangle after
// this. Aliased weight data stays with the model's buffer, which must outlive the packed tensors.
// Clearing both handles makes a repeated call do nothing.
void PackedGateUpHandles::free() {
    if (buf != nullptr) safe_buffer_free(buf);
    if (ctx != nullptr) ggml_free(ctx);
    buf = nullptr;
    ctx = nullptr;
}

velora_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> &entries, PackedGateUpHandles &handles, const char *name) {
    if (backend == nullptr || hidden < 1 || intermediate < 1 || entries.empty()) {
        log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden,
                intermediate, entries.size());
        return VELORA_ERR_GGUF_LOAD;
    }
    // The context holds tensor headers only (no_alloc); their storage is assigned further down.
    ggml_init_params ip{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
    // The handles are overwritten, so they should arrive empty. Later failures return with ctx
    // still set, and the caller releases it through handles.free().
    handles.ctx = ggml_init(ip);
    if (handles.ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
        return VELORA_ERR_OUT_OF_MEMORY;
    }

    std::vector<ggml_tensor *> packed(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry &e = entries[i];
        if (e.gate == nullptr || e.up == nullptr || e.out == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
            return VELORA_ERR_GGUF_LOAD;
        }
        if (e.gate->type != e.up->type) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                    static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
            return VELORA_ERR_GGUF_LOAD;
        }
        ggml_tensor *t = ggml_new_tensor_2d(handles.ctx, e.gate->type, hidden, 2 * int64_t{intermediate});
        if (t == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        // This catches shapes that do not fit hidden and intermediate, by byte count only. In F16
        // with hidden 1024 and intermediate 4096, 8 MiB of gate and 8 MiB of up must equal 16 MiB
        // packed.
        if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i,
                    ggml_nbytes(t), ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return VELORA_ERR_GGUF_LOAD;
        }
        ggml_format_name(t, "blk.%zu.ffn_gate_up", i);
        *e.out = t;
        packed[i] = t;
    }

    const bool disabled = env::flag("VELORA_NO_GATE_UP_ALIAS");
    size_t reasons[ALIAS_BLOCKER_COUNT] = {};
    size_t aliased = 0, aliased_bytes = 0;
    std::vector<bool> copy(entries.size(), false);
    // Each block is judged alone, so one model can mix aliased and copied blocks.
    for (size_t i = 0; i < entries.size(); ++i) {
        const GateUpEntry &e = entries[i];
        const int blocker = alias_blocker(disabled, e.gate, e.up, packed[i]);
        if (blocker != ALIAS_BLOCKER_COUNT) {
            ++reasons[blocker];
            copy[i] = true;
            continue;
        }
        // This sets the packed tensor's data pointer, so the allocation of the whole context below
        // skips it and reserves space for the copied blocks only.
        if (ggml_backend_tensor_alloc(e.gate->buffer, packed[i], e.gate->data) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return VELORA_ERR_BACKEND;
        }
        ++aliased;
        aliased_bytes += ggml_nbytes(packed[i]);
    }

    // With every block aliased there is nothing to allocate, and ggml would return NULL, which
    // would look like a lack of memory.
    if (aliased < entries.size()) {
        handles.buf = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
        if (handles.buf == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        // Marking the buffer as weights lets ggml's scheduler prefer this backend for the
        // operations that use them.
        ggml_backend_buffer_set_usage(handles.buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // The bytes pass through host memory, since source and destination may sit on different
        // backends. One buffer, sized for the larger half, serves gate and then up; up lands at
        // offset gb, directly after the gate rows.
        std::vector<uint8_t> host;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!copy[i]) continue;
            const GateUpEntry &e = entries[i];
            const size_t gb = ggml_nbytes(e.gate), ub = ggml_nbytes(e.up);
            host.resize(std::max(gb, ub));
            ggml_backend_tensor_get(e.gate, host.data(), 0, gb);
            ggml_backend_tensor_set(packed[i], host.data(), 0, gb);
            ggml_backend_tensor_get(e.up, host.data(), 0, ub);
            ggml_backend_tensor_set(packed[i], host.data(), gb, ub);
        }
    }

    // Builds a summary such as "up does not follow gate x3, padded tensor storage x1". It stays
    // empty only when every block was aliased.
    std::string why;
    for (int r = 0; r < ALIAS_BLOCKER_COUNT; ++r) {
        if (reasons[r] == 0) continue;
        if (!why.empty()) why += ", ";
        why += std::string(k_reason_text[r]) + " x" + std::to_string(reasons[r]);
    }
    if (aliased > 0) {
        log_msg(VELORA_LOG_INFO, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, aliased,
                entries.size(), static_cast<double>(aliased_bytes) / 1048576.0, why.empty() ? "" : "; copied ",
                why.c_str());
    } else {
        log_msg(VELORA_LOG_INFO, "%s: gate+up packed by copying (%zu blocks; %s)", name, entries.size(), why.c_str());
    }
    return VELORA_OK;
}

} // namespace causal_lm
} // namespace velora
