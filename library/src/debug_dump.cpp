/*
 * Writes graph tensors and host float arrays to the directory named by VELORA_DUMP_DIR, each as a
 * raw .f32 file with a .json description beside it. init() has to run first: until then, or with
 * the variable unset or empty, marking, prefixing and dumping do nothing. A graph tensor is marked
 * before the graph is allocated, then looked up by name after compute and copied to host memory.
 * Both dump functions check their input and share describe() and write_pair(). Refusals go to
 * stderr, and exceptions are caught inside the two dump functions.
 */
#include "debug_dump.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace debug {

namespace {

// The switch is set once, under `once`, by whichever thread calls init() first; the flags are atomic
// so that every thread may test them while another one sets them.
struct DumpState {
    std::once_flag once;
    std::atomic<bool> initialised{false};
    std::atomic<bool> enabled{false};
    std::string dir; // written before `enabled` is set, then only read
    // Used as a stack by push_name_prefix and pop_name_prefix; only the last entry takes effect.
    std::vector<std::string> prefixes;
};

// Built on the first call, which C++ makes thread-safe for a local static.
DumpState &state() {
    static DumpState s;
    return s;
}

bool active() { return state().initialised.load() && state().enabled.load(); }

void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(const char *format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // Bounded by the buffer, so a longer message is cut to 1023 characters.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::fprintf(stderr, "velora-debug: %s\n", buf);
}

// Passing a null pointer to %s is undefined, so messages about a possibly null name go through
// here.
const char *printable(const char *s) { return s != nullptr ? s : "(null)"; }

std::string prefixed(const char *name) {
    const auto &p = state().prefixes;
    // The innermost prefix replaces the outer ones and is not appended to them: after pushing "a."
    // and "b.", "x" becomes "b.x", and after one pop "a.x".
    return p.empty() ? std::string(name) : p.back() + name;
}

std::string number(double v) {
    // JSON has no infinity or NaN, so these are written as null.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // Nine significant digits are enough to tell any two 32-bit floats apart.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Builds the JSON text. count must be at least 1, as the mean divides by it; both callers refuse
// empty data first.
std::string describe(const std::string &name, const char *stage, const std::vector<int64_t> &shape, const float *values,
                     size_t count) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double v = values[i];
        // Comparisons with NaN are false, so a NaN leaves the minimum and maximum alone but spoils
        // the sum: 1, NaN, 3 gives min 1, max 3 and a null mean.
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        sum += v;
    }
    std::string j = "{\n";
    j += "  \"name\": \"" + name + "\",\n";
    if (stage != nullptr && stage[0] != '\0') j += std::string("  \"stage\": \"") + stage + "\",\n";
    j += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) j += ", ";
        j += std::to_string(shape[i]);
    }
    j += "],\n";
    j += "  \"dtype\": \"f32\",\n";
    j += "  \"layout\": \"row-major\",\n";
    j += "  \"min\": " + number(lo) + ",\n";
    j += "  \"max\": " + number(hi) + ",\n";
    j += "  \"mean\": " + number(sum / static_cast<double>(count)) + ",\n";
    j += "  \"source\": { \"kind\": \"cpp\" }\n";
    j += "}\n";
    return j;
}

// Writes the raw file, then (only when that worked) the description.
void write_pair(const char *fn, const char *name, const std::string &file_name, const void *data, size_t bytes,
                const std::string &json) {
    const std::string raw_path = state().dir + "/" + file_name + ".f32";
    const std::string json_path = state().dir + "/" + file_name + ".json";
    FILE *f = std::fopen(raw_path.c_str(), "wb");
    if (f == nullptr) {
        note("%s(\"%s\"): cannot open %s for write", fn, name, raw_path.c_str());
        return;
    }
    bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    // fclose flushes buffered data and can fail by itself, so its result counts too. It stands
    // first in the expression so that the file is closed even after a short write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        note("%s(\"%s\"): write failed for %s", fn, name, raw_path.c_str());
        return;
    }
    f = std::fopen(json_path.c_str(), "w");
    if (f == nullptr) {
        note("%s(\"%s\"): cannot open %s for write", fn, name, json_path.c_str());
        return;
    }
    ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) note("%s(\"%s\"): write failed for %s", fn, name, json_path.c_str());
}

} // namespace

// The name becomes part of a file name in the dump directory, so path separators, control
// characters and empty names are refused: "enc.block.0.out" passes, "enc/0" does not. Bytes are
// read as unsigned so that those of 0x80 and above do not count as control characters.
bool is_safe_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        if (*p < 0x20 || *p == '/' || *p == '\\') return false;
    }
    return true;
}

void init() {
    DumpState &s = state();
    // A quick way out for later calls; call_once below settles the case of several threads
    // arriving together.
    if (s.initialised.load()) return;
    std::call_once(s.once, [&s] {
        const char *dir = std::getenv("VELORA_DUMP_DIR");
        if (dir != nullptr && dir[0] != '\0') {
            s.dir = dir;
            // Set after dir, so a thread that sees the flag also sees the finished path.
            s.enabled.store(true);
            std::fprintf(stderr, "velora-debug: dumping tensors to %s\n", dir);
        }
        // Set last, and also when no directory is given, so the environment is read once per
        // process.
        s.initialised.store(true);
    });
}

bool enabled() { return active(); }

bool dump_all_blocks_requested() { return false; }

const char *dump_sub_blocks_spec() { return nullptr; }

void push_name_prefix(const char *prefix) {
    // A push made before init() or with dumping off is dropped, and the matching pop is ignored as
    // well. Switching dumping on between the two would unbalance them.
    if (!active() || prefix == nullptr) return;
    state().prefixes.emplace_back(prefix);
}

void pop_name_prefix() {
    if (!active() || state().prefixes.empty()) return;
    state().prefixes.pop_back();
}

ggml_tensor *mark_tensor_for_dump(ggml_tensor *tensor) {
    // Output tensors keep their memory until the end of compute. The mark has to be set before the
    // graph is allocated, since that is when memory reuse is planned.
    if (active() && tensor != nullptr) ggml_set_output(tensor);
    return tensor;
}

void dump_graph_tensor(ggml_cgraph *graph, const char *name, const char *stage) {
    if (!active()) return;
    // A missing graph, name or tensor becomes a null tensor, which dump_tensor reports.
    ggml_tensor *tensor = graph != nullptr && name != nullptr ? ggml_graph_get_tensor(graph, name) : nullptr;
    dump_tensor(name, tensor, stage);
}

void mark_graph_taps(ggml_cgraph *graph, const Tap *taps, size_t n) {
    if (graph == nullptr) return;
    // Names absent from this graph are passed over silently here, while dump_graph_taps reports
    // them when it runs.
    for (size_t i = 0; i < n; ++i)
        if (ggml_tensor *t = ggml_graph_get_tensor(graph, taps[i].name)) mark_tensor_for_dump(t);
}

void dump_graph_taps(ggml_cgraph *graph, const Tap *taps, size_t n) {
    for (size_t i = 0; i < n; ++i)
        dump_graph_tensor(graph, taps[i].name, taps[i].stage);
}

void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage) {
    try {
        if (!active()) return;
        if (tensor == nullptr) return note("dump_tensor(\"%s\"): null tensor", printable(name));
        if (!is_safe_name(name)) return note("dump_tensor: rejecting unsafe name \"%s\"", printable(name));
        // The prefix becomes part of the file name, so the whole has to pass as well.
        const std::string file_name = prefixed(name);
        if (!is_safe_name(file_name.c_str()))
            return note("dump_tensor: rejecting unsafe name \"%s\"", file_name.c_str());
        if (tensor->type != GGML_TYPE_F32)
            return note("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        const size_t bytes = ggml_nbytes(tensor);
        if (bytes == 0) return note("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        if (bytes % sizeof(float) != 0)
            return note("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
        // Catches a tensor whose graph has not been allocated.
        if (tensor->data == nullptr) return note("dump_tensor(\"%s\"): tensor has no data", name);
        // Owned by a unique_ptr, so the copy is freed on every later path, including an exception.
        std::unique_ptr<float, decltype(&std::free)> copy(static_cast<float *>(std::malloc(bytes)), &std::free);
        float *host = copy.get();
        if (host == nullptr) return note("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
        // A tensor with a backend buffer may live in device memory, so its bytes are fetched
        // through the backend and not read through the pointer.
        if (tensor->buffer != nullptr) {
            ggml_backend_tensor_get(tensor, host, 0, bytes);
        } else {
            std::memcpy(host, tensor->data, bytes); // a tensor of a plain host context
        }
        // Trailing dimensions of size 1 are dropped, inner ones kept. ggml lists the innermost
        // size first, so the shape is reversed for row-major: ne = (1280, 1500, 1, 1) gives [1500,
        // 1280], and (4, 1, 3, 1) gives [3, 1, 4]. A single value keeps the shape [1].
        int rank = 1;
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            if (tensor->ne[i] != 1) rank = i + 1;
        }
        std::vector<int64_t> shape;
        for (int i = rank - 1; i >= 0; --i)
            shape.push_back(tensor->ne[i]);
        const std::string json = describe(name, stage, shape, host, bytes / sizeof(float));
        write_pair("dump_tensor", name, file_name, host, bytes, json);
    } catch (...) {
        note("dump_tensor(\"%s\"): skipped after an internal failure", printable(name));
    }
}

void dump_host_f32(const char *name, const float *values, int64_t count, const int64_t *shape, int rank,
                   const char *stage) {
    try {
        if (!active()) return;
        if (values == nullptr || count < 1)
            return note("dump_host_f32(\"%s\"): null data or zero elements", printable(name));
        if (!is_safe_name(name)) return note("dump_host_f32: rejecting unsafe name \"%s\"", printable(name));
        const std::string file_name = prefixed(name);
        if (!is_safe_name(file_name.c_str()))
            return note("dump_host_f32: rejecting unsafe name \"%s\"", file_name.c_str());
        if (shape == nullptr || rank < 1) return note("dump_host_f32(\"%s\"): missing shape", name);
        int64_t product = 1;
        bool overflow = false;
        for (int i = 0; i < rank; ++i) {
            if (shape[i] < 1)
                return note("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i,
                            static_cast<long long>(shape[i]));
            // Once set, the flag short-circuits the multiplication, so a wrapped product is not
            // multiplied further, while the remaining sizes are still checked for being positive.
            overflow = overflow || __builtin_mul_overflow(product, shape[i], &product);
        }
        // The product has to match exactly: a shape of 2 x 3 needs a count of 6. An overflow is
        // reported as -1, as the wrapped product would mean nothing.
        if (overflow || product != count)
            return note("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
                        overflow ? -1LL : static_cast<long long>(product), static_cast<long long>(count));
        // The sizes are taken in the caller's order, without the reversal dump_tensor applies, and
        // the values are written straight from the caller's memory.
        const std::vector<int64_t> dims(shape, shape + rank);
        const size_t n = static_cast<size_t>(count);
        const std::string json = describe(file_name, stage, dims, values, n);
        write_pair("dump_host_f32", name, file_name, values, n * sizeof(float), json);
    } catch (...) {
        note("dump_host_f32(\"%s\"): skipped after an internal failure", printable(name));
    }
}

} // namespace debug
} // namespace velora
