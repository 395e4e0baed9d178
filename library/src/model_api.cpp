// Model file opening and the model accessors of the library interface.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "arch.h"
#include "entry.h"
#include "ggml.h"
#include "log.h"
#include "model.h"
#include "records.h"
#include "registry.h"

namespace velora {
namespace {

constexpr const char *k_load_name = "velora_model_load_file";
// Valid backend requests run from 0 to 6; load_file rejects a value of 7 or more.
constexpr uint32_t k_backend_request_count = 7;
// The magic word that the legacy (pre-GGUF) layouts open with; which layout follows is for the
// families' legacy loaders to tell.
constexpr uint32_t k_legacy_magic = 0x67676d6c;

// Reads a whole byte flag of a caller record as 0 or 1 (callers may store any byte there).
bool normalised_flag(const bool &field) {
    // Reading a bool whose byte is neither 0 nor 1 is undefined, so the byte is copied out and
    // tested as a number: a stored 2 comes back as true.
    unsigned char byte = 0;
    std::memcpy(&byte, &field, 1);
    return byte != 0;
}

// The first bytes of the file; fewer than 4 is VELORA_ERR_GGUF_LOAD (no layout is that short).
velora_status read_head(const char *path, unsigned char (&head)[k_legacy_probe_bytes], size_t &n) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return VELORA_ERR_GGUF_LOAD;
    // A file shorter than the probe is no error here; n tells the layout checks how many bytes are
    // real.
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return n >= 4 ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

// The built family whose legacy layout claims the file, or NULL (GGUF and unknown layouts).
const LegacyLayout *legacy_layout_for(const unsigned char *head, size_t n) {
    size_t count = 0;
    const RegistryRow *rows = registry_rows(&count);
    // Rows are asked in registry order and the first claim wins. A family that is not built has a
    // NULL table and is passed over.
    for (size_t i = 0; i < count; ++i) {
        const Arch *table = rows[i].table;
        if (table != nullptr && table->legacy_layout != nullptr && table->legacy_layout->claims(head, n))
            return table->legacy_layout;
    }
    return nullptr;
}

// The model a header hook stored in `out` stays there on failure too: the entry destroys it.
velora_status load_legacy(const char *path, const LegacyLayout &layout, const velora_model_load_params &params,
                          velora_model *&out) {
    const int64_t t0 = ggml_time_us();
    const velora_status st = layout.load_header(path, &out);
    if (st != VELORA_OK) return st;
    // A hook may report success without storing a model; stopping here keeps the lines below from
    // dereferencing NULL.
    if (out == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    // A metadata-only load ends after the header: the weights hook is not called, but the load
    // time is still recorded.
    if (params.metadata_only) {
        out->metadata_only = true;
    } else {
        const velora_status ws = layout.load_weights(&params, out);
        if (ws != VELORA_OK) return ws;
    }
    out->load_time_us = ggml_time_us() - t0;
    return VELORA_OK;
}

// The GGUF counterpart of load_legacy, with the header first because the weights hook works on the
// model it created. `out` is a reference so that a model left by a failed weights phase still
// reaches the entry, which frees it.
velora_status run_load_phases(const Arch &arch, Loader &loader, const velora_model_load_params &params,
                              velora_model *&out) {
    const int64_t t0 = ggml_time_us();
    const velora_status st = arch.load_header(loader, &params, &out);
    if (st != VELORA_OK) return st;
    if (out == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    if (params.metadata_only) {
        out->metadata_only = true;
    } else {
        const velora_status ws = arch.load_weights(loader, &params, out);
        if (ws != VELORA_OK) return ws;
    }
    out->load_time_us = ggml_time_us() - t0;
    return VELORA_OK;
}

// Opens the container, finds the family by the architecture name read from it and runs that
// family's two phases. The loader is local, so what the model needs from it has to be handed over
// before returning.
velora_status load_gguf(const char *path, const velora_model_load_params &params, velora_model *&out) {
    Loader loader;
    velora_status st = loader.open(path);
    if (st != VELORA_OK) return st;
    const Arch *arch = find_arch(loader.arch.c_str());
    if (arch == nullptr) return VELORA_ERR_UNSUPPORTED_ARCH;
    // Both hooks are checked before either is called, so a half-built family fails before any
    // model exists.
    if (arch->load_header == nullptr || arch->load_weights == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    st = run_load_phases(*arch, loader, params, out);
    if (st == VELORA_OK) out->string_metadata = loader.string_metadata;
    return st;
}

// Checks run from cheap to costly: the parameter record, the backend range, the file's existence,
// its first bytes. Only then does the magic word choose between the GGUF and legacy routes, and
// both finish in resolve_roles.
velora_status load_file(const char *path, const velora_model_load_params *caller, velora_model *&out) {
    velora_model_load_params params = default_model_load_params();
    const velora_status ps = read_params(caller, k_min_model_load_params, params);
    if (ps != VELORA_OK) return ps;
    // The flags were copied from the caller as raw bytes, so they are normalised before anything
    // tests them.
    params.no_mmap = normalised_flag(params.no_mmap);
    params.metadata_only = normalised_flag(params.metadata_only);

    // The cast turns a negative request into a large number, -1 becoming 4294967295, so one
    // comparison rejects both ends.
    if (static_cast<uint32_t>(params.backend) >= k_backend_request_count) {
        log_msg(VELORA_LOG_ERROR, "velora_model_load_file: invalid backend request %d", params.backend);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    struct stat st;
    // Only a missing path is reported as not found. Other stat failures, such as a denied
    // directory, fall through to read_head, whose failed open gives VELORA_ERR_GGUF_LOAD.
    if (::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return VELORA_ERR_FILE_NOT_FOUND;

    unsigned char head[k_legacy_probe_bytes] = {};
    size_t n_head = 0;
    const velora_status hs = read_head(path, head, n_head);
    if (hs != VELORA_OK) return hs;

    // A legacy file belongs to the family whose legacy layout claims it; one that no built family
    // claims is an unsupported architecture.
    uint32_t magic = 0;
    // read_head has guaranteed these four bytes. They are compared in host byte order, so on a
    // little-endian machine the file must start with 6c 6d 67 67.
    std::memcpy(&magic, head, sizeof magic);
    velora_status ls = VELORA_OK;
    // Anything without the legacy magic is tried as GGUF, which leaves it to the loader to refuse
    // unknown content.
    if (magic != k_legacy_magic) {
        ls = load_gguf(path, params, out);
    } else if (const LegacyLayout *layout = legacy_layout_for(head, n_head)) {
        ls = load_legacy(path, *layout, params, out);
    } else {
        ls = VELORA_ERR_UNSUPPORTED_ARCH;
    }
    if (ls != VELORA_OK) return ls;
    // If this fails the model is already in `out`, and the entry destroys it as after any other
    // failure.
    return resolve_roles(out);
}

std::once_flag g_time_once;

} // namespace
} // namespace velora

extern "C" {

// Runs the load under guarded_entry and hands over a model only on success. `*out` is cleared
// before the path is checked, so a caller that passed a valid `out` finds NULL there after an
// error.
velora_status velora_model_load_file(const char *path, const velora_model_load_params *params, velora_model **out) {
    // ggml's timer must be initialised before the load phases call ggml_time_us; the once flag
    // keeps concurrent first loads from doing it twice.
    std::call_once(velora::g_time_once, ggml_time_init);
    if (out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (path == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Declared outside the lambda so that a partly loaded model can still be reached and freed
    // when the load fails.
    velora_model *model = nullptr;
    const velora_status st =
        velora::guarded_entry(velora::k_load_name, [&] { return velora::load_file(path, params, model); });
    if (st != VELORA_OK) {
        velora_model_free(model);
        model = nullptr;
    }
    *out = model;
    return st;
}

// NULL is allowed, since deleting a null pointer does nothing; the failure path above relies on
// that.
void velora_model_free(velora_model *model) { delete model; }

const char *velora_model_arch_string(const velora_model *model) {
    if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
    return model->arch->name;
}

// The returned text belongs to the model, so it must not be used after velora_model_free.
const char *velora_model_backend(const velora_model *model) {
    return model == nullptr ? "" : model->backend_name.c_str();
}

bool velora_model_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    // A family without this hook accepts no extension kind.
    if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) return false;
    return model->arch->accepts_ext_kind(model, slot, kind);
}

bool velora_model_supports(const velora_model *model, uint32_t feature) {
    // Each requested bit must be present: with features 5, asking for 4 or 5 succeeds and asking
    // for 6 fails. Asking for 0 is answered false.
    return model != nullptr && feature != 0 && (model->features & feature) == feature;
}

// The size and role checks come first, so a refused call leaves the caller's record untouched. A
// 31-byte caller then gets the bytes up to its own struct_size and nothing is written past them.
velora_status velora_model_get_capabilities(const velora_model *model, velora_capabilities *out) {
    if (model == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (out->struct_size < velora::k_min_capabilities) return VELORA_ERR_STRUCT_SIZE;
    if ((model->roles & VELORA_ROLE_ASR) == 0) return VELORA_ERR_ROLE_UNSUPPORTED;
    const velora_status st = velora::begin_fill(out, velora::k_min_capabilities);
    if (st != VELORA_OK) return st;
    velora::finish_fill(out, model->caps);
    return VELORA_OK;
}

} // extern "C"
