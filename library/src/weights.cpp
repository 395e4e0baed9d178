/*
 * Gives a model's tensors their storage and fills them from a GGUF file. allocate_weights first
 * tries to wrap the mapped file in a device buffer and place unchanged tensors inside it, then
 * allocates one ordinary buffer for the rest; stream_tensor_data reads the bytes of those that are
 * not mapped. For widening, retype_for_widening changes the declared types before allocation, and
 * stream_widened_tensor_data converts the stored values while reading. WeightStorage carries the
 * mapping and both buffers between these steps. The remaining functions read single F32 tensors,
 * build F32 copies of F16 weights for the CPU, and look up tensors with type and shape checks.
 */
#include "weights.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "env.h"
#include "gguf.h"
#include "log.h"
#include "model.h"
#include "teardown.h"
#include "threads.h"

namespace velora {
namespace load_common {
namespace {

// Upper bound of the host buffer used for uploads to a device, whatever the size of the tensor.
constexpr size_t k_staging_max = size_t(16) << 20; // 16 MiB
constexpr double k_mib = 1048576.0;

// Lets FilePtr close the file on every return path, so the readers below carry no cleanup of their
// own.
struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// GGUF offsets are unsigned 64-bit while off_t is signed and may be narrower. The range check
// comes first so that a large offset cannot turn negative in the cast.
bool seek_to(std::FILE *f, uint64_t offset) {
    return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// A tensor's offset in GGUF counts from the start of the data section. With data at byte 4096 and
// a tensor at 256, the tensor begins at byte 4352 of the file.
uint64_t file_offset(const gguf_context *gguf, int64_t id) {
    return static_cast<uint64_t>(gguf_get_data_offset(gguf)) + gguf_get_tensor_offset(gguf, id);
}

// The capability flag after `events` in ggml's record (mapped files may back the device's tensors);
// a ggml without that flag counts it as set.
template <class Caps> auto mmap_capable(const Caps &caps, int) -> decltype(static_cast<bool>(caps.mmap_support)) {
    return caps.mmap_support;
}
// The literal 0 in the call matches the int overload better, so this one is chosen only when Caps
// has no mmap_support member and the other drops out of overload resolution.
template <class Caps> bool mmap_capable(const Caps &, long) { return true; }

// Whether the device may use tensors in place from a host mapping.
bool device_maps_host_memory(const BackendPlan &plan) {
    ggml_backend_dev_t device = ggml_backend_get_device(plan.primary);
    if (device == nullptr) return false;
    ggml_backend_dev_props props;
    // Zeroed first, so that a capability the device does not fill in reads as absent.
    std::memset(&props, 0, sizeof props);
    ggml_backend_dev_get_props(device, &props);
    if (!props.caps.buffer_from_host_ptr || !mmap_capable(props.caps, 0)) return false;
    // Metal has to pass one more test than the other kinds; for those the second call is never
    // made.
    return !(plan.primary_kind == backend_kind_metal && metal_lacks_simdgroup_mm(device, plan.primary));
}

// Returns the text that log_summary prints when the weights are copied, or NULL when a mapping may
// be tried. The caller's setting and the environment flag come first, so the device is not queried
// when mapping is switched off.
const char *mapping_refusal(const BackendPlan &plan, const velora_model_load_params *params) {
    if ((params != nullptr && params->no_mmap) || env::flag("VELORA_NO_MMAP")) return "memory mapping disabled";
    if (!MappedFile::supported()) return "memory mapping unsupported on this platform";
    if (!device_maps_host_memory(plan)) return "device keeps weights in its own memory";
    return nullptr;
}

// Pairs a tensor with the address of its bytes inside the mapping. The address holds only while
// storage.file stays open.
struct Candidate {
    ggml_tensor *tensor;
    void *address;
};

// Tallies of one load. The largest candidate size is handed to the device when it wraps the
// mapping, and the counts feed the summary line. A tensor counts as converted when its form in the
// file cannot be used unchanged, either by its declaration or by the device.
struct Placement {
    std::vector<Candidate> candidates;
    size_t largest = 0;
    size_t converted = 0;
    size_t misaligned = 0;
    size_t mapped_count = 0;
    size_t mapped_bytes = 0;
};

// Collects the tensors whose bytes in the file are already what the context declares. Skipped
// tensors stay without a buffer, which is how allocate_copied_weights finds them afterwards.
void choose_candidates(const gguf_context *gguf, ggml_context *ctx, const WeightStorage &storage, Placement &p) {
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    const uint64_t file_size = storage.file.size;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors that already have storage, and views that borrow another tensor's, must not be
        // placed again.
        if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) continue;
        const size_t nbytes = ggml_nbytes(t);
        // The name must not be marked for conversion, and type, byte size and contiguous layout
        // must all match. One difference, such as F16 in the file and F32 in the context, sends
        // the tensor to the copied buffer.
        const bool as_is = storage.converted_by_family.count(ggml_get_name(t)) == 0 &&
                           t->type == gguf_get_tensor_type(gguf, id) && nbytes == gguf_get_tensor_size(gguf, id) &&
                           ggml_is_contiguous(t);
        if (!as_is) {
            ++p.converted;
            continue;
        }
        const uint64_t start = data_offset + gguf_get_tensor_offset(gguf, id);
        // Subtracting instead of adding keeps a huge offset from wrapping round. In a file of 1000
        // bytes, a tensor of 200 bytes at 900 fails because 200 > 100, and it is not mapped.
        if (start > file_size || nbytes > file_size - start) continue;
        p.candidates.push_back({t, static_cast<char *>(storage.file.data) + start});
        p.largest = std::max(p.largest, nbytes);
    }
}

// Places the candidates in a buffer wrapping the mapping. Returns 0 (the reason stays NULL when
// something was mapped) or 8 when the device rejected a tensor.
velora_status map_candidates(const char *path, const gguf_context *gguf, ggml_context *ctx, const BackendPlan &plan,
                             const char *caller, WeightStorage &storage, Placement &p, const char *&reason) {
    std::string error;
    // A mapping that cannot be opened is no error for the load: the status stays OK and the
    // weights are copied.
    if (!storage.file.open(path, &error)) {
        log_msg(VELORA_LOG_WARNING, "%s: cannot memory-map %s (%s); copying weights instead", caller, path,
                error.c_str());
        reason = "memory mapping failed";
        return VELORA_OK;
    }
    // This reason holds for the early returns below, until a more exact one replaces it or a
    // mapped tensor clears it.
    reason = "no tensor is stored as-is in the file";
    // The file ends before its data section starts, so no tensor can lie inside the mapping.
    if (storage.file.size < gguf_get_data_offset(gguf)) {
        storage.file.reset();
        return VELORA_OK;
    }
    choose_candidates(gguf, ctx, storage, p);
    if (p.candidates.empty()) {
        storage.file.reset();
        return VELORA_OK;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(plan.primary);
    const char *device_name = ggml_backend_dev_name(device);
    // One buffer wraps the whole file from its first byte, which is why the candidates' addresses
    // are the mapping's base plus the file offset.
    ggml_backend_buffer_t buffer =
        ggml_backend_dev_buffer_from_host_ptr(device, storage.file.data, storage.file.size, p.largest);
    if (buffer == nullptr) {
        log_msg(VELORA_LOG_WARNING, "%s: %s cannot wrap the memory-mapped file; copying weights instead", caller,
                device_name);
        storage.file.reset();
        reason = "device could not wrap the mapping";
        return VELORA_OK;
    }
    const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
    for (const Candidate &c : p.candidates) {
        const size_t nbytes = ggml_nbytes(c.tensor);
        // A tensor at an address the device cannot use stays unplaced and is copied later. With an
        // alignment of 32, file offset 4144 in a page-aligned mapping leaves 16 and is refused,
        // while 4160 passes.
        if (alignment > 1 && reinterpret_cast<uintptr_t>(c.address) % alignment != 0) {
            ++p.misaligned;
        } else if (ggml_backend_buffer_get_alloc_size(buffer, c.tensor) != nbytes) {
            // The device wants a different number of bytes than the file holds, so it needs a
            // layout of its own and the tensor is copied.
            ++p.converted;
        } else if (ggml_backend_tensor_alloc(buffer, c.tensor, c.address) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", caller, device_name,
                    ggml_get_name(c.tensor));
            // Earlier candidates may already point into the buffer, so it is handed to storage
            // even on failure. The mapping stays open with it, and WeightStorage::reset() releases
            // both.
            storage.mapped = buffer;
            return VELORA_ERR_BACKEND;
        } else {
            ++p.mapped_count;
            p.mapped_bytes += nbytes;
        }
    }
    // No tensor uses the buffer, so it is dropped and the load falls back to copying. The buffer
    // goes before the mapping it wraps.
    if (p.mapped_count == 0) {
        safe_buffer_free(buffer);
        storage.file.reset();
        if (p.misaligned > 0) reason = "tensors misaligned in the file";
        return VELORA_OK;
    }
    // The ggml scheduler recognises weights by this usage and prefers to run an operation on the
    // backend that holds them.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.mapped = buffer;
    reason = nullptr;
    return VELORA_OK;
}

void log_summary(ggml_context *ctx, const char *caller, const WeightStorage &storage, const Placement &p,
                 const char *reason) {
    size_t copied_count = 0;
    size_t copied_bytes = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        // Tensors are attributed by the buffer they point to, so views and mapped tensors do not
        // add to the copied total.
        if (storage.copied == nullptr || t->buffer != storage.copied) continue;
        ++copied_count;
        copied_bytes += ggml_nbytes(t);
    }
    // With nothing mapped the reason is always set, either by mapping_refusal or by
    // map_candidates, so it can be printed as it is.
    if (p.mapped_count == 0) {
        log_msg(VELORA_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", caller, copied_bytes / k_mib,
                storage.copied != nullptr ? ggml_backend_buffer_name(storage.copied) : "-", reason);
        return;
    }
    const char *mapped_name = ggml_backend_buffer_name(storage.mapped);
    if (copied_count == 0) {
        log_msg(VELORA_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", caller, p.mapped_bytes / k_mib,
                mapped_name);
        return;
    }
    char detail[96];
    // Counts are printed only when both causes occur; with a single cause the line's own number of
    // copied tensors says enough.
    if (p.converted > 0 && p.misaligned > 0)
        std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", p.converted,
                      p.misaligned);
    else
        std::snprintf(detail, sizeof detail, "%s", p.misaligned > 0 ? "misaligned in the file" : "converted at load");
    log_msg(VELORA_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", caller,
            p.mapped_bytes / k_mib, mapped_name, copied_count, copied_bytes / k_mib, detail);
}

// Reads `size` bytes at the file's current position into the tensor.
bool read_into_tensor(std::FILE *f, ggml_tensor *t, size_t size, std::vector<unsigned char> &staging) {
    // Memory the host can address is read into directly. Otherwise the bytes pass through the
    // staging buffer in pieces: a tensor of 40 MiB is uploaded as 16, 16 and 8 MiB.
    if (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer)) return std::fread(t->data, 1, size, f) == size;
    const size_t want = std::min(size, k_staging_max);
    // The buffer only grows and belongs to the caller, so one allocation serves the tensors that
    // follow.
    if (staging.size() < want) staging.resize(want);
    for (size_t done = 0; done < size;) {
        const size_t chunk = std::min(staging.size(), size - done);
        if (std::fread(staging.data(), 1, chunk, f) != chunk) return false;
        ggml_backend_tensor_set(t, staging.data(), done, chunk);
        done += chunk;
    }
    return true;
}

// The tensor's entry in the file, or -1 after the error line.
int64_t file_tensor_id(const gguf_context *gguf, const char *name, const char *caller) {
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", caller, name);
    return id;
}

// Positions the file at the tensor's data once the tensor has storage to read into.
velora_status seek_tensor_data(std::FILE *f, const gguf_context *gguf, int64_t id, const ggml_tensor *t,
                               const char *caller) {
    // Reading needs an address, so allocation has to come before any of the streaming functions.
    if (t->data == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" has no storage to read into", caller, ggml_get_name(t));
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (!seek_to(f, file_offset(gguf, id))) {
        log_msg(VELORA_LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, ggml_get_name(t));
        return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

// A type name as the widening lines print it ("q8_0" as "Q8_0").
std::string type_label(ggml_type type) {
    std::string s = ggml_type_name(type);
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The cast to unsigned char above matters because toupper is undefined for negative values.
    return s;
}

// Tells whether widen_values can carry out a rule. The range of the source type is checked before
// it is used to look up the traits, and the target must be F32, F16 or BF16, the three forms that
// can be uploaded. A source without a to_float function is refused.
bool widening_served(const Widening &w) {
    if (w.from == w.to || w.from < 0 || w.from >= GGML_TYPE_COUNT) return false;
    if (w.to != GGML_TYPE_F32 && w.to != GGML_TYPE_F16 && w.to != GGML_TYPE_BF16) return false;
    const ggml_type_traits *traits = ggml_get_type_traits(w.from);
    return traits != nullptr && traits->to_float != nullptr && traits->blck_size > 0;
}

// The result points into the rules, so it is valid only while that vector is unchanged. The first
// match wins, and NULL means that no rule connects the two types.
const Widening *rule_for(const std::vector<Widening> &rules, ggml_type file_type, ggml_type bound_type) {
    for (const Widening &w : rules)
        if (w.from == file_type && w.to == bound_type) return &w;
    return nullptr;
}

// Values per widening worker, and the smallest tensor that is split over workers.
constexpr int64_t k_widen_values_per_worker = 2048;
// Twice the share of one worker, so a tensor that is split at all has work for at least two: 4096
// / 2048 = 2.
constexpr int64_t k_widen_min_split_values = 4096;

// Host buffers of the widened tensors, reused from tensor to tensor.
struct WideningBuffers {
    std::vector<unsigned char> stored; // the file's bytes
    std::vector<float> values;         // dequantised; the upload itself for an F32 target
    std::vector<uint16_t> narrow;      // F16 or BF16 upload
};

// Converts n stored values into the buffer that is uploaded: each worker takes whole blocks of the
// stored type, dequantises its range into `values` and narrows that range to the target type.
const void *widen_values(const Widening &w, int64_t n, WideningBuffers &buf) {
    // The value count must be a multiple of the block size, which the caller checks first. The
    // returned pointer leads into buf and is good only until the next call with the same buffers.
    const ggml_type_traits *traits = ggml_get_type_traits(w.from);
    const int64_t block = traits->blck_size;
    const int64_t blocks = n / block;
    buf.values.resize(static_cast<size_t>(n));
    if (w.to != GGML_TYPE_F32) buf.narrow.resize(static_cast<size_t>(n));
    // The split is bounded by the work as well as by the CPUs: 10000 values give 10000 / 2048 = 4
    // workers at most, even when eight threads are allowed.
    const int workers = n < k_widen_min_split_values
                            ? 1
                            : static_cast<int>(std::min<int64_t>(default_n_threads(8), n / k_widen_values_per_worker));
    run_on_threads(workers, [&](int t) {
        // Ranges are cut at block borders, since a quantised block can only be decoded whole.
        // Multiplying before dividing makes each range end where the next begins: 256 blocks of 32
        // over 3 workers split at blocks 85 and 170, which are values 2720 and 5440.
        const int64_t first = blocks * t / workers * block, last = blocks * (t + 1) / workers * block;
        if (last <= first) return;
        const unsigned char *src = buf.stored.data() + ggml_row_size(w.from, first);
        float *values = buf.values.data() + first;
        // Each worker writes only its own range of both arrays, so no locking is needed, and it
        // can narrow its values at once without waiting for the others.
        traits->to_float(src, values, last - first);
        if (w.to == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(values, reinterpret_cast<ggml_fp16_t *>(buf.narrow.data()) + first, last - first);
        else if (w.to == GGML_TYPE_BF16)
            ggml_fp32_to_bf16_row(values, reinterpret_cast<ggml_bf16_t *>(buf.narrow.data()) + first, last - first);
    });
    return w.to == GGML_TYPE_F32 ? static_cast<const void *>(buf.values.data()) : buf.narrow.data();
}

} // namespace

bool WeightStorage::is_mapped(const ggml_tensor *tensor) const {
    // The test for a mapped buffer is needed because a tensor without a buffer would otherwise
    // compare equal to a NULL one.
    return tensor != nullptr && mapped != nullptr && tensor->buffer == mapped;
}

// Tells the kernel that the tensor's pages may leave memory. On a file mapping a later access
// brings them back from the file, so the tensor stays usable at the price of reading again. Copied
// tensors are left alone, since their bytes exist nowhere else in the process.
void WeightStorage::release_resident_pages(const ggml_tensor *tensor) const {
    if (!is_mapped(tensor)) return;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    const uintptr_t page = static_cast<uintptr_t>(page_size), first = reinterpret_cast<uintptr_t>(tensor->data);
    // The start is rounded up and the end down, because the edge pages may also hold a neighbour's
    // bytes. With 4096-byte pages, a tensor from 5000 to 15000 gives 8192 to 12288, one page. A
    // tensor that covers no whole page ends up with end <= begin and is skipped.
    const uintptr_t begin = (first + page - 1) / page * page, end = (first + ggml_nbytes(tensor)) / page * page;
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}

// The mapped buffer is released before the file, because it refers to the mapping's memory.
// Tensors keep the pointers they had, so they must not be used after this call.
void WeightStorage::reset() {
    safe_buffer_free(mapped);
    mapped = nullptr;
    safe_buffer_free(copied);
    copied = nullptr;
    file.reset();
}

// Gives every tensor of the context storage without reading any copied data. Mapping has to run
// first: the copying step allocates only for tensors that still have none. On failure storage may
// already hold a buffer, which stays with the caller to release.
velora_status allocate_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                               const BackendPlan &plan, const velora_model_load_params *params, const char *caller,
                               WeightStorage &storage) {
    if (ctx == nullptr || gguf == nullptr || plan.primary == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Placement placement;
    const char *reason = mapping_refusal(plan, params);
    if (reason == nullptr) {
        const velora_status st = map_candidates(path.c_str(), gguf, ctx, plan, caller, storage, placement, reason);
        if (st != VELORA_OK) return st;
    }
    const velora_status st = allocate_copied_weights(ctx, plan, caller, storage);
    if (st != VELORA_OK) return st;
    log_summary(ctx, caller, storage, placement, reason);
    return VELORA_OK;
}

// The loop only looks for the first tensor that still needs storage; the ggml call then allocates
// for all such tensors in one buffer. When everything is mapped, nothing is allocated and
// storage.copied stays NULL.
velora_status allocate_copied_weights(ggml_context *ctx, const BackendPlan &plan, const char *caller,
                                      WeightStorage &storage) {
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data != nullptr || t->view_src != nullptr) continue;
        // A second buffer would overwrite the handle of the first, so calling this again with
        // unplaced tensors is an error.
        if (storage.copied != nullptr || plan.primary == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: weight storage already allocated or no primary backend", caller);
            return VELORA_ERR_BACKEND;
        }
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
        if (buffer == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", caller);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.copied = buffer;
        return VELORA_OK;
    }
    return VELORA_OK;
}

// Fills the tensors in context order and stops at the first failure, leaving the earlier ones
// filled. Storage may be NULL, in which case no tensor is skipped.
velora_status stream_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                                 const char *caller, WeightStorage *storage) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        log_msg(VELORA_LOG_ERROR, "%s: failed to reopen %s for tensor data", caller, path.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    std::vector<unsigned char> staging;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const char *name = ggml_get_name(t);
        // Mapped tensors already show the file's bytes. Those listed in converted_by_family are
        // not written here and must get their values elsewhere.
        if (storage != nullptr && (storage->is_mapped(t) || storage->converted_by_family.count(name) != 0)) continue;
        const int64_t id = file_tensor_id(gguf, name, caller);
        if (id < 0) return VELORA_ERR_GGUF_LOAD;
        const size_t size = ggml_nbytes(t);
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        const size_t file_size = gguf_get_tensor_size(gguf, id);
        // The bytes are copied unchanged, so type and size must both agree. A tensor retyped by
        // retype_for_widening fails here and has to go through stream_widened_tensor_data.
        if (file_type != t->type || file_size != size) {
            log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" is stored as %s (%zu bytes) but declared as %s (%zu bytes)",
                    caller, name, ggml_type_name(file_type), file_size, ggml_type_name(t->type), size);
            return VELORA_ERR_GGUF_LOAD;
        }
        const velora_status sought = seek_tensor_data(file.get(), gguf, id, t, caller);
        if (sought != VELORA_OK) return sought;
        if (!read_into_tensor(file.get(), t, size, staging)) {
            log_msg(VELORA_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, size);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    return VELORA_OK;
}

// With no_alloc the new context receives tensor descriptions but no data, ready for retyping and
// allocation. The caller frees both the returned gguf context and the one stored in weight_ctx.
gguf_context *reopen_for_tensors(const std::string &path, ggml_context **weight_ctx, const char *caller) {
    gguf_init_params gp = {/*no_alloc=*/true, /*ctx=*/weight_ctx};
    gguf_context *gguf = gguf_init_from_file(path.c_str(), gp);
    if (gguf == nullptr) log_msg(VELORA_LOG_ERROR, "%s: failed to reopen %s for its tensors", caller, path.c_str());
    return gguf;
}

// Missing params mean backend request 0 and no particular device. The model is changed only after
// success, and then holds the same backend pointer as the plan.
velora_status init_model_backends(velora_model &model, BackendPlan &plan, const velora_model_load_params *params,
                                  const char *caller) {
    const int32_t request = params != nullptr ? params->backend : 0;
    const velora_device device = params != nullptr ? params->device : nullptr;
    const velora_status st = init_backends(request, device, caller, plan);
    if (st != VELORA_OK) return st;
    model.primary_backend = plan.primary;
    model.backend_name = plan.primary != nullptr ? ggml_backend_name(plan.primary) : "";
    return VELORA_OK;
}

// Allocation comes first because the reader needs each tensor's address, and needs to know which
// ones are mapped. A failed read leaves the buffers in storage for the caller to reset.
velora_status load_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                           const BackendPlan &plan, const velora_model_load_params *params, const char *caller,
                           WeightStorage &storage) {
    const velora_status st = allocate_weights(path, gguf, ctx, plan, params, caller, storage);
    if (st != VELORA_OK) return st;
    return stream_tensor_data(path, gguf, ctx, caller, &storage);
}

// Reads one F32 tensor into host memory without a ggml context. The result is empty unless the
// status is f32_read_ok. An expected count of 0 accepts any length.
int read_f32_tensor_checked(const gguf_context *gguf, const std::string &path, const char *name, size_t expected,
                            const char *caller, std::vector<float> &out) {
    out.clear();
    const int64_t id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
    // An absent tensor gives no log line, so a caller can probe for an optional one.
    if (id < 0) return f32_read_absent;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", caller, name,
                static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
        return f32_read_wrong_type;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    // An empty tensor counts as a wrong size too, as do 10 bytes, which are not a whole number of
    // 4-byte floats.
    if (size == 0 || size % sizeof(float) != 0) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", caller, name, size,
                sizeof(float));
        return f32_read_wrong_size;
    }
    if (expected != 0 && expected != size / sizeof(float)) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", caller, name,
                size / sizeof(float), expected);
        return f32_read_wrong_size;
    }
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        log_msg(VELORA_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", caller, path.c_str(), name);
        return f32_read_io_error;
    }
    // The file must hold the whole tensor before any memory is sized from it.
    const uint64_t offset = file_offset(gguf, id);
    // A failed seek or tell gives -1, which skips the bounds check below and is then reported as a
    // seek failure.
    const off_t end = fseeko(file.get(), 0, SEEK_END) == 0 ? ftello(file.get()) : -1;
    if (end >= 0 && (offset > static_cast<uint64_t>(end) || size > static_cast<uint64_t>(end) - offset)) {
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" (offset %llu, %zu bytes) runs past the end of %s", caller, name,
                static_cast<unsigned long long>(offset), size, path.c_str());
        return f32_read_io_error;
    }
    if (end < 0 || !seek_to(file.get(), offset)) {
        log_msg(VELORA_LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
        return f32_read_io_error;
    }
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, file.get());
    if (got != size) {
        log_msg(VELORA_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", caller, name, got, size);
        // A partly filled vector must not pass for data, so it is emptied before the error is
        // returned.
        out.clear();
        return f32_read_io_error;
    }
    return f32_read_ok;
}

// Rewrites the declared type and strides in place, so it must run before allocation, which sizes
// the storage from them. The gguf context keeps the stored type, and stream_widened_tensor_data
// later compares the two to see what needs converting. The count is zeroed first, so it is defined
// on every return.
velora_status retype_for_widening(ggml_context *ctx, const std::vector<Widening> &rules, const char *caller,
                                  const std::function<bool(const ggml_tensor *)> &select, size_t *count) {
    if (count != nullptr) *count = 0;
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // All rules are checked before any tensor is touched, so a refused rule leaves the context
    // unchanged.
    for (const Widening &w : rules) {
        if (!widening_served(w)) {
            log_msg(VELORA_LOG_ERROR, "%s: no load-time widening from %s to %s", caller, ggml_type_name(w.from),
                    ggml_type_name(w.to));
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    }
    // Each tensor is retyped at most once, by the first rule for the type it has in the file: a rule
    // that widens into a type another rule widens from (Q8_0 to F16, F16 to F32) does not chain.
    std::vector<int> retyped(rules.size(), 0);
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
        size_t r = 0;
        while (r < rules.size() && rules[r].from != t->type)
            ++r;
        // An empty select accepts every tensor. One that it declines keeps its type; later rules
        // are not tried for it.
        if (r == rules.size() || (select && !select(t))) continue;
        t->type = rules[r].to;
        // The target types store one value per block, so each stride is the one before times its
        // dimension. An F16 tensor of 80 x 512 gets strides of 2, 160 and 81920 bytes.
        t->nb[0] = ggml_type_size(t->type);
        for (int i = 1; i < GGML_MAX_DIMS; ++i)
            t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
        ++retyped[r];
    }
    size_t total = 0;
    for (size_t r = 0; r < rules.size(); ++r) {
        if (retyped[r] > 0)
            log_msg(VELORA_LOG_INFO, "%s: %d %s weights widened to %s at load", caller, retyped[r],
                    type_label(rules[r].from).c_str(), type_label(rules[r].to).c_str());
        total += static_cast<size_t>(retyped[r]);
    }
    if (count != nullptr) *count = total;
    return VELORA_OK;
}

// Does the work of stream_tensor_data for a context that may hold retyped tensors. The rules
// should be those given to retype_for_widening, because a type difference without a matching rule
// ends the load.
velora_status stream_widened_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                                         const std::vector<Widening> &rules, const char *caller,
                                         const WeightStorage *storage) {
    if (gguf == nullptr || ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        log_msg(VELORA_LOG_ERROR, "%s: failed to reopen %s for tensor data", caller, path.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    std::vector<unsigned char> staging;
    WideningBuffers widened;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        const char *name = ggml_get_name(t);
        if (storage != nullptr && (storage->is_mapped(t) || storage->converted_by_family.count(name) != 0)) continue;
        const int64_t id = file_tensor_id(gguf, name, caller);
        if (id < 0) return VELORA_ERR_GGUF_LOAD;
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        const size_t file_size = gguf_get_tensor_size(gguf, id);
        // NULL stands for two cases here, equal types or no matching rule. The check that follows
        // rejects the second, so from there on NULL means a plain copy.
        const Widening *rule = file_type == t->type ? nullptr : rule_for(rules, file_type, t->type);
        if (file_type != t->type && (rule == nullptr || !widening_served(*rule))) {
            log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s", caller, name,
                    ggml_type_name(file_type), ggml_type_name(t->type));
            return VELORA_ERR_GGUF_LOAD;
        }
        // Only a plain copy can compare byte sizes directly; a widened tensor is larger in memory
        // than in the file and is checked by its value count below.
        if (rule == nullptr && file_size != ggml_nbytes(t)) {
            log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" size mismatch", caller, name);
            return VELORA_ERR_GGUF_LOAD;
        }
        const velora_status sought = seek_tensor_data(file.get(), gguf, id, t, caller);
        if (sought != VELORA_OK) return sought;
        if (rule == nullptr) {
            if (!read_into_tensor(file.get(), t, file_size, staging)) {
                log_msg(VELORA_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, file_size);
                return VELORA_ERR_GGUF_LOAD;
            }
            continue;
        }
        widened.stored.resize(file_size);
        if (std::fread(widened.stored.data(), 1, file_size, file.get()) != file_size) {
            log_msg(VELORA_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, file_size);
            return VELORA_ERR_GGUF_LOAD;
        }
        const int64_t n = ggml_nelements(t);
        // widen_values trusts the stored bytes to cover n values in whole blocks. For Q8_0, with
        // 34 bytes per block of 32, 64 values must take exactly 68 bytes.
        if (n % ggml_blck_size(rule->from) != 0 || file_size != ggml_row_size(rule->from, n)) {
            log_msg(VELORA_LOG_ERROR, "%s: %s tensor \"%s\" size mismatch", caller, type_label(rule->from).c_str(),
                    name);
            return VELORA_ERR_GGUF_LOAD;
        }
        // The upload copies the values before it returns, so the next tensor can reuse the same
        // buffers.
        ggml_backend_tensor_set(t, widen_values(*rule, n, widened), 0, ggml_nbytes(t));
    }
    return VELORA_OK;
}

// Builds F32 copies of F16 weights and points each slot's target at its copy. The sources must
// already hold their data, since it is read back here. On another backend, or with no slots, it
// returns OK and leaves both outputs untouched. After a promotion the caller owns out_ctx and
// out_buffer.
velora_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan &plan, const std::vector<ConvPwF32Slot> &slots,
                                                const char *caller, ggml_context *&out_ctx,
                                                ggml_backend_buffer_t &out_buffer) {
    if (plan.primary_kind != backend_kind_cpu || plan.primary == nullptr || slots.empty()) return VELORA_OK;
    // Every slot is checked before anything is allocated, so a bad one needs no cleanup and no
    // target has been redirected.
    for (const ConvPwF32Slot &slot : slots) {
        if (slot.target == nullptr || slot.source == nullptr || slot.source->type != GGML_TYPE_F16) {
            log_msg(VELORA_LOG_ERROR, "%s: conv_pw f32 promotion needs F16 source tensors", caller);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    }
    // The context holds only the tensor headers, one overhead per slot plus a small margin. The
    // values live in the backend buffer allocated below.
    ggml_init_params ip = {slots.size() * ggml_tensor_overhead() + 256, nullptr, /*no_alloc=*/true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> widened;
    for (const ConvPwF32Slot &slot : slots) {
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(slot.source), slot.source->ne);
        if (t == nullptr) {
            ggml_free(ctx);
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(slot.source));
        widened.push_back(t);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
    if (buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", caller);
        ggml_free(ctx);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits *traits = ggml_get_type_traits(GGML_TYPE_F16);
    // Without a converter the F16 weights simply stay in use: the new objects are freed and the
    // targets keep their old tensors.
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(VELORA_LOG_WARNING, "%s: no f16 to_float trait — skipping conv pw promotion", caller);
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return VELORA_OK;
    }
    std::vector<unsigned char> raw;
    std::vector<float> values;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = slots[i].source;
        const int64_t n = ggml_nelements(src);
        raw.resize(ggml_nbytes(src));
        values.resize(static_cast<size_t>(n));
        // Values travel through host vectors, which are resized per slot and reused. The target is
        // redirected only after its copy has been filled.
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), values.data(), n);
        ggml_backend_tensor_set(widened[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i].target = widened[i];
    }
    out_ctx = ctx;
    out_buffer = buffer;
    log_msg(VELORA_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", caller,
            slots.size());
    return VELORA_OK;
}

} // namespace load_common

namespace weights {

// Returns a tensor only when its type is in the allowed list and its shape matches, and otherwise
// logs the first mismatch and returns NULL. The tensor still belongs to the context, so the caller
// must not free it.
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, const std::vector<ggml_type> &allowed,
                         const std::vector<int64_t> &expected, const char *caller) {
    ggml_tensor *t = ctx != nullptr && name != nullptr ? ggml_get_tensor(ctx, name) : nullptr;
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: missing tensor \"%s\"", caller, name != nullptr ? name : "");
        return nullptr;
    }
    if (std::find(allowed.begin(), allowed.end(), t->type) == allowed.end()) {
        char list[192] = "";
        size_t used = 0;
        // snprintf returns the length it wanted to write, so used can pass the end of the list.
        // The loop condition then stops before sizeof list - used could wrap round; the message is
        // merely cut short.
        for (size_t i = 0; i < allowed.size() && used < sizeof list; ++i) {
            const int n =
                std::snprintf(list + used, sizeof list - used, "%s%s", i > 0 ? "," : "", ggml_type_name(allowed[i]));
            if (n < 0) break;
            used += static_cast<size_t>(n);
        }
        log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", caller, name, list,
                ggml_type_name(t->type));
        return nullptr;
    }
    // ggml tensors have four dimensions, so a longer list would read past ne, and an empty one
    // would state no shape at all.
    if (expected.empty() || expected.size() > 4) {
        log_msg(VELORA_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", caller, expected.size(), name);
        return nullptr;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (t->ne[i] != expected[i]) {
            log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", caller, name,
                    i, static_cast<long long>(expected[i]), static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    // Dimensions the caller did not name must be 1. Expecting {512} accepts 512 x 1 x 1 x 1 but
    // refuses 512 x 80, whose first dimension alone would match.
    for (size_t i = expected.size(); i < 4; ++i) {
        if (t->ne[i] != 1) {
            log_msg(VELORA_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", caller,
                    name, i, static_cast<long long>(t->ne[i]));
            return nullptr;
        }
    }
    return t;
}

} // namespace weights
} // namespace velora
