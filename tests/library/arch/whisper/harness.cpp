/*
 * Loads a fixture through the library's own entry point, builds additive masks for attention, and
 * boils two float vectors down to one error figure. Both mask builders fill a row-major matrix
 * with the hidden value first and then zero the kept cells.
 */
#include "harness.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "sched_graph.h"
#include "teardown.h"
#include "threads.h"

namespace whisper_test {

velora_status load(const std::string &path, LoadedModel &out, bool metadata_only) {
    velora_model_load_params p;
    velora_model_load_params_init(&p);
    p.metadata_only = metadata_only;
    return velora_model_load_file(path.c_str(), &p, &out.model);
}

// With first_row_position 3, row 0 keeps columns 0 to 3 and row 1 keeps 0 to 4; cols cuts longer
// rows short.
std::vector<float> causal_mask(int rows, int cols, int first_row_position, float hidden) {
    std::vector<float> m(static_cast<size_t>(rows) * cols, hidden);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols && j <= first_row_position + i; ++j)
            m[static_cast<size_t>(i) * cols + j] = 0.0f;
    return m;
}

std::vector<float> prefix_mask(int rows, int cols, int kept, float hidden) {
    std::vector<float> m(static_cast<size_t>(rows) * cols, hidden);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < std::min(kept, cols); ++j)
            m[static_cast<size_t>(i) * cols + j] = 0.0f;
    return m;
}

double max_rel_error(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double e = std::fabs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::fabs(b[i]));
        // std::max would drop a NaN, because worst < NaN is false, so it is caught here.
        if (std::isnan(e)) return INFINITY;
        worst = std::max(worst, e);
    }
    return worst;
}

} // namespace whisper_test
