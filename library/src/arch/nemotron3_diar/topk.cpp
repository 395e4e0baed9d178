/*
 * Picks the indices of the k largest values by one of two routes that share the ordering `before`.
 * Each value is paired with its index, and the pairs are rearranged in place until the chosen ones
 * fill the first k slots. A small k uses a heap of k pairs; a larger one uses repeated
 * partitioning until slot k - 1 is settled. Ties are not broken by index, so the direction of a
 * comparison or one extra exchange can change which equal value is kept.
 */
#include "arch/nemotron3_diar/topk.h"

#include <cmath>
#include <utility>

namespace velora {
namespace nemotron3_diar {
namespace {

struct Pair {
    double value;
    int64_t index;
};

using Iter = Pair *;
using Diff = std::ptrdiff_t;

// x ranks before y: NaN first, then larger values; equal values are unordered.
bool before(const Pair &x, const Pair &y) { return (std::isnan(x.value) && !std::isnan(y.value)) || x.value > y.value; }

void swap_pairs(Pair &a, Pair &b) { std::swap(a, b); }

// Restores the heap below `start`; the heap's top is the element that ranks last in `before`.
void sift_down(Iter first, Diff len, Iter start) {
    Diff child = start - first;
    // (len - 2) / 2 is the last position with a child: in a heap of 10 it is 4, so a start at 5 is
    // a leaf.
    if (len < 2 || (len - 2) / 2 < child) return;
    child = 2 * child + 1;
    Iter child_i = first + child;
    if (child + 1 < len && before(*child_i, *(child_i + 1))) {
        ++child_i;
        ++child;
    }
    // Stops only if the child ranks strictly before start. On a tie the child moves up and start
    // moves down, which affects which equal pair is replaced next.
    if (before(*child_i, *start)) return;
    const Pair top = *start;
    do {
        *start = *child_i;
        start = child_i;
        if ((len - 2) / 2 < child) break;
        child = 2 * child + 1;
        child_i = first + child;
        if (child + 1 < len && before(*child_i, *(child_i + 1))) {
            ++child_i;
            ++child;
        }
    } while (!before(*child_i, top));
    *start = top;
}

// Goes from the last parent back to the root, so the subtrees below a node are already heaps when
// it is sifted.
void make_heap(Iter first, Iter last) {
    const Diff n = last - first;
    if (n > 1)
        for (Diff start = (n - 2) / 2; start >= 0; --start)
            sift_down(first, n, first + start);
}

// The top ranks last, so moving it to the end of a shrinking heap leaves the largest value first.
void sort_heap(Iter first, Iter last) {
    for (Diff n = last - first; n > 1; --last, --n) {
        swap_pairs(*first, *(last - 1));
        sift_down(first, n - 1, first);
    }
}

void partial_sort(Iter first, Iter middle, Iter last) {
    if (first == middle) return;
    make_heap(first, middle);
    const Diff len = middle - first;
    for (Iter i = middle; i != last; ++i)
        if (before(*i, *first)) {
            // *first is the weakest pair kept so far. With 3 and 1 kept, an arriving 5 replaces 1;
            // a value equal to the weakest is not taken.
            swap_pairs(*i, *first);
            sift_down(first, len, first);
        }
    sort_heap(first, middle);
}

// Sorts three elements; the number of exchanges made.
unsigned sort3(Iter x, Iter y, Iter z) {
    unsigned r = 0;
    if (!before(*y, *x)) {
        if (!before(*z, *y)) return r;
        swap_pairs(*y, *z);
        r = 1;
        if (before(*y, *x)) {
            swap_pairs(*x, *y);
            r = 2;
        }
        return r;
    }
    // Strictly reversed input needs a single exchange of the two ends.
    if (before(*z, *y)) {
        swap_pairs(*x, *z);
        return 1;
    }
    swap_pairs(*x, *y);
    r = 1;
    if (before(*z, *y)) {
        swap_pairs(*y, *z);
        r = 2;
    }
    return r;
}

// The minimum under `before` is the largest value; among equals the earliest position wins.
Iter min_element(Iter first, Iter last) {
    if (first == last) return first;
    Iter i = first;
    while (++i != last)
        if (before(*i, *first)) first = i;
    return first;
}

// Needs a non-empty range because lm1 steps back from last before any test; nth_element passes 4
// to 7 elements.
void selection_sort(Iter first, Iter last) {
    Iter lm1 = last;
    for (--lm1; first != lm1; ++first) {
        Iter i = min_element(first, last);
        if (i != first) swap_pairs(*first, *i);
    }
}

// True when [from, to) is already in order.
bool in_order(Iter from, Iter to) {
    Iter m = from, j = from;
    while (true) {
        if (++j == to) return true;
        if (before(*j, *m)) return false;
        m = j;
    }
}

// The partition around the first element when nothing ranks before it: [first, i) equal to *first,
// the rest after it. False when nothing is left to select (all equal, or only the last differs).
bool partition_equal_to_first(Iter first, Iter last, Iter &i_out) {
    Iter i = first + 1, j = last;
    // Ensures that the last slot ranks after *first, swapping such a pair there if needed. That
    // slot stops the unchecked upward scan below, and *first itself stops the downward one.
    if (!before(*first, *--j)) {
        while (true) {
            if (i == j) return false;
            if (before(*first, *i)) {
                swap_pairs(*i, *j);
                ++i;
                break;
            }
            ++i;
        }
    }
    if (i == j) return false;
    {
        while (true) {
            while (!before(*first, *i))
                ++i;
            while (before(*first, *--j)) {
            }
            if (i >= j) break;
            swap_pairs(*i, *j);
            ++i;
        }
    }
    i_out = i;
    return true;
}

void nth_element(Iter first, Iter nth, Iter last) {
    constexpr Diff k_limit = 7;
    while (true) {
        if (nth == last) return;
        const Diff len = last - first;
        if (len <= 1) return;
        if (len == 2) {
            if (before(*(last - 1), *first)) swap_pairs(*first, *(last - 1));
            return;
        }
        if (len == 3) {
            sort3(first, first + 1, last - 1);
            return;
        }
        if (len <= k_limit) {
            selection_sort(first, last);
            return;
        }
        Iter m = first + len / 2;
        Iter lm1 = last - 1;
        // The median of first, middle and last becomes the pivot. A swap count still at zero after
        // partitioning triggers the in_order test.
        unsigned swaps = sort3(first, m, lm1);
        Iter i = first, j = lm1;
        bool restarted = false;
        if (!before(*i, *m)) {
            // The first element ranks with the median: guard the downward search by hand.
            while (true) {
                if (i == --j) {
                    Iter split = nullptr;
                    if (!partition_equal_to_first(first, last, split)) return;
                    // The pairs before split all tie with *first, so an nth among them is settled;
                    // otherwise the search continues from split.
                    if (nth < split) return;
                    first = split;
                    restarted = true;
                    break;
                }
                if (before(*j, *m)) {
                    swap_pairs(*i, *j);
                    ++swaps;
                    break;
                }
            }
        }
        if (restarted) continue;
        ++i;
        if (i < j) {
            while (true) {
                while (before(*i, *m))
                    ++i;
                while (!before(*--j, *m)) {
                }
                if (i >= j) break;
                swap_pairs(*i, *j);
                ++swaps;
                // The upward scan can stop on the pivot itself, so m must follow it to its new
                // slot.
                if (m == i) m = j;
                ++i;
            }
        }
        if (i != m && before(*m, *i)) {
            swap_pairs(*i, *m);
            ++swaps;
        }
        if (nth == i) return;
        if (swaps == 0) {
            // An input already partitioned: the part holding nth may already be in order.
            if (nth < i ? in_order(first, i) : in_order(i, last)) return;
        }
        if (nth < i)
            last = i;
        else
            first = i + 1;
    }
}

} // namespace

std::vector<int64_t> aten_topk_indices(const std::vector<double> &values, int64_t k) {
    const int64_t n = static_cast<int64_t>(values.size());
    if (k > n) k = n;
    if (k <= 0) return {};
    std::vector<Pair> queue(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        queue[static_cast<size_t>(i)] = Pair{values[static_cast<size_t>(i)], i};
    Iter first = queue.data(), last = first + n;
    // For n = 1000, k = 10 gives 640 and takes the heap, largest first; k = 16 gives 1024 and
    // takes nth_element, whose first k slots need not be sorted.
    if (k * 64 <= n)
        partial_sort(first, first + k, last);
    else
        nth_element(first, first + (k - 1), last);
    std::vector<int64_t> out(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i)
        out[static_cast<size_t>(i)] = queue[static_cast<size_t>(i)].index;
    return out;
}

} // namespace nemotron3_diar
} // namespace velora
