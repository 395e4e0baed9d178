/*
 * Turns the word list in VELORA_BACKENDS into a bit mask and uses it to decide which ggml
 * registries supply devices. Two word tables share the same bits: one reads what the user asks
 * for, the other maps a registry's own name, and a registry passes when the two masks overlap. The
 * mask and the device list are both built on first use and kept for the life of the process, so
 * the variable must be set before the first device query.
 */
#include "backend_filter.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "env.h"
#include "log.h"

namespace velora {
namespace {

// The first text is a slice without a terminator, so its length is compared first and bounds the
// loop. The unsigned char casts matter because std::tolower is undefined for negative values other
// than EOF.
bool equals_nocase(const char *a, size_t a_len, const char *b) {
    if (std::strlen(b) != a_len) return false;
    for (size_t i = 0; i < a_len; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct NamedBit {
    const char *name;
    uint32_t bit;
};

const NamedBit k_request_words[] = {
    {"cpu", k_backend_bit_cpu},   {"metal", k_backend_bit_metal}, {"vulkan", k_backend_bit_vulkan},
    {"cuda", k_backend_bit_cuda}, {"rocm", k_backend_bit_rocm},   {"other", k_backend_bit_other},
    {"all", k_backend_mask_all},
};

const NamedBit k_registry_names[] = {
    {"cpu", k_backend_bit_cpu},     {"blas", k_backend_bit_cpu},      {"zendnn", k_backend_bit_cpu},
    {"metal", k_backend_bit_metal}, {"vulkan", k_backend_bit_vulkan}, {"cuda", k_backend_bit_cuda},
    {"hip", k_backend_bit_rocm},
};

// The list opens with "cpu" whatever the mask holds, because backend_allowed adds the CPU bit
// itself. Mask 0 therefore gives "cpu", and cuda plus other gives "cpu,cuda,other".
std::string allowed_list(uint32_t mask) {
    if (mask == k_backend_mask_all) return "all";
    char buf[64];
    size_t n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "cpu"));
    const NamedBit listed[] = {{"metal", k_backend_bit_metal},
                               {"vulkan", k_backend_bit_vulkan},
                               {"cuda", k_backend_bit_cuda},
                               {"rocm", k_backend_bit_rocm},
                               {"other", k_backend_bit_other}};
    for (const NamedBit &w : listed)
        if ((mask & w.bit) != 0 && n < sizeof buf)
            n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ",%s", w.name));
    return buf;
}

} // namespace

// Words are split at spaces, tabs and commas, and their bits are joined. "CUDA, foo" gives mask 8
// with had_unknown set. Only a null or empty value keeps the default of everything; a value with
// no known word gives mask 0, which leaves the CPU family alone.
BackendMaskParse parse_backend_mask(const char *value) {
    BackendMaskParse out;
    if (value == nullptr || value[0] == '\0') return out;
    bool all_given = false;
    uint32_t mask = 0;
    const char *p = value;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',')
            ++p;
        const size_t len = static_cast<size_t>(p - start);
        // A trailing separator leaves an empty word here, which must not count as unknown.
        if (len == 0) continue;
        bool known = false;
        for (const NamedBit &w : k_request_words) {
            if (equals_nocase(start, len, w.name)) {
                mask |= w.bit;
                known = true;
                if (w.bit == k_backend_mask_all) all_given = true;
                break;
            }
        }
        if (!known) out.had_unknown = true;
    }
    out.mask = mask;
    out.allowed = all_given ? "all" : allowed_list(mask);
    return out;
}

uint32_t backend_name_bit(const char *reg_name) {
    if (reg_name == nullptr) return k_backend_bit_other;
    for (const NamedBit &r : k_registry_names)
        if (equals_nocase(reg_name, std::strlen(reg_name), r.name)) return r.bit;
    return k_backend_bit_other;
}

bool backend_allowed(uint32_t mask, const char *reg_name) {
    // With mask 8, "blas" still passes because it maps to the CPU bit, while "vulkan" gives 9 & 4
    // = 0 and is refused.
    return ((mask | k_backend_bit_cpu) & backend_name_bit(reg_name)) != 0;
}

uint32_t env_backend_mask() {
    // The static initialiser runs once even with concurrent callers, so a bad value is logged a
    // single time.
    static const uint32_t mask = [] {
        const char *raw = env::str("VELORA_BACKENDS");
        BackendMaskParse parsed = parse_backend_mask(raw);
        if (parsed.had_unknown)
            log_msg(VELORA_LOG_ERROR,
                    "VELORA_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
                    "vulkan, cuda, rocm, other, all)",
                    raw, parsed.allowed.c_str());
        return parsed.mask;
    }();
    return mask;
}

bool backend_reg_filter(const char *reg_name) {
    const bool allowed = backend_allowed(env_backend_mask(), reg_name);
    if (!allowed) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "backend '%s' not registered: excluded by allowed-backend mask",
                      reg_name != nullptr ? reg_name : "(null)");
        log_to_callback_only(VELORA_LOG_DEBUG, buf);
    }
    return allowed;
}

namespace devices {
namespace {

const std::vector<ggml_backend_dev_t> &visible() {
    // Filtering happens while this list is built, so a registry that ggml gains afterwards does
    // not appear, and indices stay stable for callers that loop over count() and get().
    static const std::vector<ggml_backend_dev_t> list = [] {
        std::vector<ggml_backend_dev_t> out;
        for (size_t r = 0; r < ggml_backend_reg_count(); ++r) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(r);
            if (!backend_reg_filter(ggml_backend_reg_name(reg))) continue;
            for (size_t d = 0; d < ggml_backend_reg_dev_count(reg); ++d)
                out.push_back(ggml_backend_reg_dev_get(reg, d));
        }
        return out;
    }();
    return list;
}

} // namespace

size_t count() { return visible().size(); }

ggml_backend_dev_t get(size_t index) { return index < visible().size() ? visible()[index] : nullptr; }

} // namespace devices
} // namespace velora
