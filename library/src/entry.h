// Exception containment for the library interface: every entry turns out-of-memory into
// VELORA_ERR_OUT_OF_MEMORY and any other exception into VELORA_ERR_BACKEND, with one error line
// naming the entry.
#pragma once

#include <exception>
#include <new>

#include "log.h"
#include "velora.h"

namespace velora {

template <class Body> velora_status guarded_entry(const char *name, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_msg(VELORA_LOG_ERROR, "%s: out of memory", name);
        return VELORA_ERR_OUT_OF_MEMORY;
    } catch (const std::exception &e) {
        log_msg(VELORA_LOG_ERROR, "%s: caught backend exception: %s", name, e.what());
        return VELORA_ERR_BACKEND;
    } catch (...) {
        log_msg(VELORA_LOG_ERROR, "%s: caught unknown backend exception", name);
        return VELORA_ERR_BACKEND;
    }
}

// For teardown paths: logs at warning level and swallows.
template <class Body> void guarded_teardown(const char *name, Body &&body) noexcept {
    try {
        body();
    } catch (const std::exception &e) {
        log_msg(VELORA_LOG_WARNING, "%s: caught backend exception during teardown: %s", name, e.what());
    } catch (...) {
        log_msg(VELORA_LOG_WARNING, "%s: caught unknown backend exception during teardown", name);
    }
}

} // namespace velora
