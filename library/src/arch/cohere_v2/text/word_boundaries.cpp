// Word-edge placement: every edge moves within a window around its anchor to where the boundary
// head is most confident, the edges staying in order and each word at least min_duration long.
#include <algorithm>
#include <cstdlib>

#include "arch/cohere_v2/text/align.h"

namespace velora {
namespace cohere_v2 {
namespace detail {

namespace {

// An unreachable candidate carries kImpossible, and tests use the threshold halfway to zero.
// Adding an ordinary score, as in -1e18 + 50, therefore still counts as impossible.
constexpr double kImpossible = -1e18;
constexpr double kImpossibleBelow = -5e17;

struct Edge {
    int32_t lo = 0, hi = 0;
    std::vector<double> total;    // per candidate lo..hi
    std::vector<int32_t> pred;    // chosen predecessor frame per candidate
    std::vector<double> run_max;  // best total over lo..f
    std::vector<int32_t> run_arg; // its rightmost position
};

} // namespace

// Dynamic programming over the edges in time order: even indices are word starts, odd ones word
// ends. Each candidate frame keeps the best total of a path reaching it, and the path is read
// backwards from the last edge. Without anchors the result is empty and true; false means that
// some edge has no feasible frame.
bool place_word_boundaries(const double *start_scores, const double *end_scores, int32_t n_frames,
                           const std::vector<std::pair<int32_t, int32_t>> &anchors, int32_t window, double penalty,
                           int32_t min_duration, std::vector<std::pair<int32_t, int32_t>> &placed) {
    placed.clear();
    if (anchors.empty()) {
        return true;
    }
    const size_t n_edges = anchors.size() * 2;
    std::vector<Edge> edges(n_edges);
    for (size_t k = 0; k < n_edges; ++k) {
        const int32_t a = k % 2 == 0 ? anchors[k / 2].first : anchors[k / 2].second;
        Edge &e = edges[k];
        // The window is clipped to the existing frames: anchor 3 with window 5 gives frames 0 to
        // 8.
        e.lo = std::max(a - window, 0);
        e.hi = std::min(a + window, n_frames - 1);
        if (e.hi < e.lo) {
            return false;
        }
        const double *scores = k % 2 == 0 ? start_scores : end_scores;
        const size_t n = static_cast<size_t>(e.hi - e.lo) + 1;
        e.total.assign(n, kImpossible);
        e.pred.assign(n, -1);
        bool feasible = false;
        for (int32_t f = e.lo; f <= e.hi; ++f) {
            const double own = scores[f] - penalty * std::abs(f - a);
            double total = own;
            if (k > 0) {
                const Edge &p = edges[k - 1];
                // An end must lie min_duration after its start, while a start may share the frame
                // of the previous end. With min_duration 2, an end at frame 10 allows starts up to
                // 8. The cap at p.hi keeps the index inside run_max.
                const int32_t cap = std::min(k % 2 == 1 ? f - min_duration : f, p.hi);
                if (cap < p.lo) {
                    total = kImpossible;
                } else {
                    const double best = p.run_max[cap - p.lo];
                    total = best <= kImpossibleBelow ? kImpossible : best + own;
                    e.pred[f - e.lo] = p.run_arg[cap - p.lo];
                }
            }
            e.total[f - e.lo] = total;
            feasible = feasible || total >= kImpossibleBelow;
        }
        if (!feasible) {
            return false;
        }
        e.run_max.resize(n);
        e.run_arg.resize(n);
        // The running maximum lets the next edge find its best predecessor up to a cap in one
        // lookup instead of a scan.
        for (size_t i = 0; i < n; ++i) {
            // ">=": among equal totals the rightmost predecessor wins.
            if (i == 0 || e.total[i] >= e.run_max[i - 1]) {
                e.run_max[i] = e.total[i];
                e.run_arg[i] = e.lo + static_cast<int32_t>(i);
            } else {
                e.run_max[i] = e.run_max[i - 1];
                e.run_arg[i] = e.run_arg[i - 1];
            }
        }
    }
    const Edge &last = edges.back();
    size_t best = 0;
    for (size_t i = 1; i < last.total.size(); ++i) {
        // The strict comparison picks the earliest frame among equal final totals.
        if (last.total[i] > last.total[best]) {
            best = i;
        }
    }
    std::vector<int32_t> pos(n_edges);
    pos[n_edges - 1] = last.lo + static_cast<int32_t>(best);
    for (size_t k = n_edges - 1; k > 0; --k) {
        // A feasible candidate was built on a feasible predecessor, so this chain does not meet
        // the initial -1.
        pos[k - 1] = edges[k].pred[pos[k] - edges[k].lo];
    }
    for (size_t w = 0; w < anchors.size(); ++w) {
        placed.emplace_back(pos[2 * w], pos[2 * w + 1]);
    }
    return true;
}

} // namespace detail
} // namespace cohere_v2
} // namespace velora
