// Allowed-backend filter (VELORA_BACKENDS) and the filtered view of ggml's device registry.
//
// ggml registers its backends itself and offers no registration filter, so the library applies the
// filter where it enumerates devices: a registry whose name the filter refuses contributes no
// device to velora::devices, and so never reaches device selection.
#pragma once

#include <cstdint>
#include <string>

#include "ggml-backend.h"

namespace velora {

constexpr uint32_t k_backend_bit_cpu = 1;
constexpr uint32_t k_backend_bit_metal = 2;
constexpr uint32_t k_backend_bit_vulkan = 4;
constexpr uint32_t k_backend_bit_cuda = 8;
constexpr uint32_t k_backend_bit_rocm = 16;
constexpr uint32_t k_backend_bit_other = 0x80000000u;
constexpr uint32_t k_backend_mask_all = 0xFFFFFFFFu;

struct BackendMaskParse {
    uint32_t mask = k_backend_mask_all;
    bool had_unknown = false; // some word was not a backend name
    std::string allowed;      // what the mask allows, as listed in the error line
};

// Mask from a VELORA_BACKENDS value (NULL or empty: everything).
BackendMaskParse parse_backend_mask(const char *value);

// The bit of a backend registry name (case-insensitive); NULL, empty and unknown names are "other".
uint32_t backend_name_bit(const char *reg_name);

// Whether a backend may register under a mask (the CPU family always may).
bool backend_allowed(uint32_t mask, const char *reg_name);

// The mask of this process, computed once from VELORA_BACKENDS (later changes have no effect).
uint32_t env_backend_mask();

// The filter itself: true when the named backend may register; a refusal is reported at debug level
// to the host's callback only.
bool backend_reg_filter(const char *reg_name);

namespace devices {

// Devices of every registered backend that the filter allows, in registry order.
size_t count();
ggml_backend_dev_t get(size_t index);

} // namespace devices
} // namespace velora
