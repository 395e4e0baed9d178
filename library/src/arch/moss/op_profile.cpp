/*
 * Times graph nodes by operation through the scheduler callback, which adds to an OpProf that the
 * report later sorts and logs. A separate helper condenses step times into percentiles.
 */
#include "arch/moss/op_profile.h"

#include <algorithm>
#include <vector>

#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace moss {

bool op_prof_eval_cb(ggml_tensor *t, bool ask, void *user) {
    auto *p = static_cast<OpProf *>(user);
    if (p == nullptr) return true;
    // The scheduler asks before a node runs and calls again once it is computed. Returning true
    // first requests the node, then lets the graph go on.
    if (ask) {
        p->start = now_us();
        return true;
    }
    const int code = t != nullptr ? static_cast<int>(t->op) : -1;
    if (code >= 0 && code < OpProf::k_codes) {
        p->us[code] += now_us() - p->start;
        ++p->calls[code];
    }
    return true;
}

StepSpread step_spread(std::vector<int64_t> us) {
    StepSpread q;
    if (us.empty()) return q;
    std::sort(us.begin(), us.end());
    const size_t last = us.size() - 1;
    // For 11 times `last` is 10: 0.5 picks index 5, 0.9 picks 9, and 0.99 gives 9.9, which
    // truncates to 9 as well.
    auto at = [&](double f) {
        const size_t i = std::min(static_cast<size_t>(static_cast<double>(last) * f), last);
        return static_cast<double>(us[i]) / 1000.0;
    };
    q.p50_ms = at(0.5);
    q.p90_ms = at(0.9);
    q.p99_ms = at(0.99);
    q.max_ms = static_cast<double>(us[last]) / 1000.0;
    return q;
}

void op_prof_report(const char *name, const OpProf &p) {
    int64_t total = 0;
    std::vector<int> codes;
    for (int c = 0; c < OpProf::k_codes; ++c) {
        total += p.us[c];
        if (p.us[c] > 0) codes.push_back(c);
    }
    // Stable, so operations with equal times stay in code order.
    std::stable_sort(codes.begin(), codes.end(), [&](int a, int b) { return p.us[a] > p.us[b]; });
    log_msg(VELORA_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name, total / 1000.0);
    for (int c : codes)
        log_msg(VELORA_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(c)),
                p.us[c] / 1000.0, total > 0 ? 100.0 * static_cast<double>(p.us[c]) / static_cast<double>(total) : 0.0,
                static_cast<long long>(p.calls[c]));
}

} // namespace moss
} // namespace velora
