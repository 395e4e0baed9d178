// Weight loading shared by every family: placing weight tensors memory-mapped from the model file
// or copied into one buffer on the primary backend, reading their data, and small checked readers.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend_plan.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "mapped_file.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace load_common {

struct WeightStorage {
    WeightStorage() = default;
    WeightStorage(const WeightStorage &) = delete;
    WeightStorage &operator=(const WeightStorage &) = delete;
    ~WeightStorage() { reset(); }

    bool is_mapped(const ggml_tensor *tensor) const;
    // The whole pages of a mapped tensor leave the resident set (a weight no longer read, such as the
    // original of a promoted copy); the file's pages come back should anything read it again. Nothing
    // for a tensor that is not mapped.
    void release_resident_pages(const ggml_tensor *tensor) const;
    // Frees the mapped buffer, then the copied one, then unmaps the file.
    void reset();

    MappedFile file;                        // mapped only while `mapped` holds tensors
    ggml_backend_buffer_t mapped = nullptr; // wraps the mapping; tensors used in place
    ggml_backend_buffer_t copied = nullptr; // every other weight tensor

    // Names of weight tensors that the family declares with another type or shape than the file
    // stores and fills itself after loading: they are never mapped, never read from the file and
    // not compared with it. Any other tensor must match the file's type and size exactly.
    std::set<std::string> converted_by_family;
};

struct ConvPwF32Slot {
    ggml_tensor **target = nullptr; // the model's handle, replaced by the F32 copy
    ggml_tensor *source = nullptr;  // F16 weight
};

// The model file reopened for its tensors: their descriptions are created in *weight_ctx, no data is
// read. NULL after the line "<caller>: failed to reopen <path> for its tensors".
gguf_context *reopen_for_tensors(const std::string &path, ggml_context **weight_ctx, const char *caller);

// Fills the plan from the load request (params NULL: the default request, any device) and makes its
// primary backend the model's (primary_backend, backend_name).
velora_status init_model_backends(velora_model &model, BackendPlan &plan, const velora_model_load_params *params,
                                  const char *caller);

// allocate_weights, then stream_tensor_data for everything that is not mapped.
velora_status load_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                           const BackendPlan &plan, const velora_model_load_params *params, const char *caller,
                           WeightStorage &storage);

// Maps the tensors stored as-is in the file where the device allows it and allocates the rest in
// one copied buffer; reads no tensor data. Logs one summary line.
velora_status allocate_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                               const BackendPlan &plan, const velora_model_load_params *params, const char *caller,
                               WeightStorage &storage);

// Allocates every tensor of the context without data or view source in one buffer on the primary.
velora_status allocate_copied_weights(ggml_context *ctx, const BackendPlan &plan, const char *caller,
                                      WeightStorage &storage);

// Reads the data of every tensor not living in the storage's mapped buffer (all when storage is NULL).
velora_status stream_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                                 const char *caller, WeightStorage *storage);

// Results of read_f32_tensor_checked.
enum F32ReadResult : int {
    f32_read_ok = 0,
    f32_read_absent = 1, // no message; the caller uses its default
    f32_read_wrong_type = 2,
    f32_read_wrong_size = 3,
    f32_read_io_error = 4,
};

// Reads a small F32 tensor straight into host memory (expected element count 0: any).
int read_f32_tensor_checked(const gguf_context *gguf, const std::string &path, const char *name, size_t expected,
                            const char *caller, std::vector<float> &out);

// A weight widened at load: stored in the file as `from`, held on the device as `to`. The pairs
// served: any type with a conversion to float as `from`, F32, F16 or BF16 as `to`.
struct Widening {
    ggml_type from;
    ggml_type to;
};

constexpr Widening k_widen_q8_0_to_f16 = {GGML_TYPE_Q8_0, GGML_TYPE_F16};
constexpr Widening k_widen_f16_to_f32 = {GGML_TYPE_F16, GGML_TYPE_F32};
constexpr Widening k_widen_bf16_to_f32 = {GGML_TYPE_BF16, GGML_TYPE_F32};

// Retypes every tensor of the weight context whose type is the `from` of a rule (and that `select`
// accepts, when given) to the rule's `to`, with contiguous strides; a tensor is retyped once, by the
// first rule for its file type (rules do not chain), and logs at info level
// "<caller>: <n> <FROM> weights widened to <TO> at load" for each rule that retyped something.
// Called before any buffer is allocated, so the buffers are sized for the wider type; a retyped
// tensor no longer matches the file and is never memory-mapped. `count` (may be NULL) receives the
// number retyped. VELORA_ERR_INVALID_ARGUMENT (nothing retyped) for a NULL context or a rule outside
// the pairs served.
velora_status retype_for_widening(ggml_context *ctx, const std::vector<Widening> &rules, const char *caller,
                                  const std::function<bool(const ggml_tensor *)> &select = {}, size_t *count = nullptr);

// Reads every tensor of the context that does not live in the storage's mapped buffer and that the
// family does not fill itself (all when storage is NULL): one whose bound type is the file's type as it is stored, one
// that the file stores as a rule's `from` and the context holds as its `to` converted on up to default_n_threads(8)
// workers (each at least 2048 values; tensors under 4096 values on the calling thread). Error lines name the caller and
// the tensor: not in the file, a type pair that is neither equal nor a rule ("is <file type> in the file but bound as
// <type>"), a file size unlike the bound size ("size mismatch") or unlike the element count in the stored type ("<FROM>
// tensor ... size mismatch"), a failed seek or a short read; each gives VELORA_ERR_GGUF_LOAD, and a widened tensor with
// inconsistent file data is never uploaded.
velora_status stream_widened_tensor_data(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                                         const std::vector<Widening> &rules, const char *caller,
                                         const WeightStorage *storage);

// With a CPU primary, replaces each slot's F16 tensor by an F32 copy held in a new context and buffer
// that the caller keeps and frees.
velora_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan &plan, const std::vector<ConvPwF32Slot> &slots,
                                                const char *caller, ggml_context *&out_ctx,
                                                ggml_backend_buffer_t &out_buffer);

} // namespace load_common

namespace weights {

// The named tensor when its type is allowed and its sizes are exactly `expected` (1 to 4 sizes,
// ne[0] first; further sizes must be 1); otherwise NULL after an error line.
ggml_tensor *find_tensor(ggml_context *ctx, const char *name, const std::vector<ggml_type> &allowed,
                         const std::vector<int64_t> &expected, const char *caller);

} // namespace weights
} // namespace velora
