// The top-k selection of the ATen CPU top-k (largest, unsorted) made with the LLVM C++ standard
// library's own std::partial_sort and std::nth_element, for the golden file of the nemotron3 top-k
// test. Build and run with libc++ (Debian: libc++-dev):
//   clang++ -std=c++17 -stdlib=libc++ -O1 topk_oracle.cpp -o topk_oracle
//   ./topk_oracle > tests/reference/nemotron3_diar/topk_golden.txt
// Each line: n k, the n values, then the k selected indices in their resulting order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace {

using Pair = std::pair<double, int64_t>;

bool before(const Pair &x, const Pair &y) { return (std::isnan(x.first) && !std::isnan(y.first)) || x.first > y.first; }

std::vector<int64_t> topk(const std::vector<double> &v, int64_t k) {
    std::vector<Pair> q;
    for (size_t i = 0; i < v.size(); ++i)
        q.emplace_back(v[i], static_cast<int64_t>(i));
    const int64_t n = static_cast<int64_t>(v.size());
    if (k * 64 <= n)
        std::partial_sort(q.begin(), q.begin() + k, q.end(), before);
    else
        std::nth_element(q.begin(), q.begin() + (k - 1), q.end(), before);
    std::vector<int64_t> out;
    for (int64_t i = 0; i < k; ++i)
        out.push_back(q[static_cast<size_t>(i)].second);
    return out;
}

// Few distinct values (ties everywhere) and runs of -inf, from a fixed linear congruential sequence.
std::vector<double> values(size_t n, uint32_t seed, int levels) {
    std::vector<double> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const int r = static_cast<int>((x >> 16) % static_cast<uint32_t>(levels + 1));
        v[i] = r == levels ? -std::numeric_limits<double>::infinity() : 0.5 * r;
    }
    return v;
}

} // namespace

int main() {
    const struct {
        size_t n;
        int64_t k;
        int levels;
    } cases[] = {{5, 2, 1},    {7, 3, 2},     {8, 3, 1},      {12, 5, 2},  {40, 7, 3},    {300, 48, 3},
                 {300, 97, 2}, {604, 264, 4}, {1204, 264, 3}, {128, 2, 1}, {4000, 48, 3}, {3072, 48, 2}};
    uint32_t seed = 1;
    for (const auto &c : cases) {
        const std::vector<double> v = values(c.n, seed++, c.levels);
        std::printf("%zu %lld", c.n, static_cast<long long>(c.k));
        for (double x : v)
            std::printf(" %g", x);
        for (int64_t i : topk(v, c.k))
            std::printf(" %lld", static_cast<long long>(i));
        std::printf("\n");
    }
    return 0;
}
