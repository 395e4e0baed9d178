// Opening a GGUF model file for the family load hooks.
#include <cerrno>
#include <sys/stat.h>

#include "arch.h"
#include "gguf.h"
#include "metadata.h"

namespace velora {

Loader::~Loader() {
    if (gguf != nullptr) gguf_free(gguf);
}

// May be called again on the same object: the earlier context is freed before the new one is
// created.
velora_status Loader::open(const char *file_path) {
    if (file_path == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    path = file_path;
    struct stat st;
    // Other stat errors, such as a denied permission, fall through to the GGUF reader and end as
    // VELORA_ERR_GGUF_LOAD.
    if (::stat(file_path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return VELORA_ERR_FILE_NOT_FOUND;

    if (gguf != nullptr) {
        gguf_free(gguf);
        gguf = nullptr;
    }
    // With no_alloc and no ggml context, the header and tensor descriptions are parsed but no
    // tensor data is loaded.
    gguf_init_params params = {/*no_alloc=*/true, /*ctx=*/nullptr};
    gguf = gguf_init_from_file(file_path, params);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;

    if (read_string_kv(gguf, "general.architecture", arch) != 1) return VELORA_ERR_GGUF_LOAD;
    // An absent key leaves the string as it was, so a variant from an earlier open must be cleared
    // first.
    variant.clear();
    if (read_string_kv(gguf, "stt.variant", variant) == 2) return VELORA_ERR_GGUF_LOAD;

    string_metadata.clear();
    const int64_t n_kv = gguf_get_n_kv(gguf);
    for (int64_t i = 0; i < n_kv; ++i) {
        if (gguf_get_kv_type(gguf, i) != GGUF_TYPE_STRING) continue;
        const char *key = gguf_get_key(gguf, i);
        const char *value = gguf_get_val_str(gguf, i);
        if (key != nullptr && value != nullptr) string_metadata[key] = value;
    }
    return VELORA_OK;
}

} // namespace velora
