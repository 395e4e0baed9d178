/*
 * Detects decoder output that has fallen into a loop and cuts the repeated tail down to one copy.
 * Both entry points share one search and differ in the window they pass: stop_on_repetition tells
 * its caller that decoding should end, while the budget variant only tidies the tokens.
 */
#include "repetition.h"

#include <algorithm>

#include "env.h"
#include "log.h"

namespace velora {
namespace {

bool repetition_guard_enabled() {
    // The variable is read once, at the first call; later changes have no effect.
    static const bool enabled = !env::flag("VELORA_NO_REPETITION_GUARD");
    return enabled;
}

// Limits of one search: the longest block tried, the number of tokens the copies must cover for a
// given length, and the fewest copies accepted.
struct Window {
    int64_t max_block;
    int64_t (*window)(int64_t len);
    int64_t min_repeats;
};

// One token must repeat 64 times; a 10-token block needs 80 tokens, so 8 copies. At 128 tokens the
// cap of 192 would ask for 2 copies, and min_repeats raises that to 4.
int64_t step_window(int64_t len) { return std::min<int64_t>(std::max<int64_t>(8 * len, 64), 192); }
int64_t budget_window(int64_t len) { return std::min<int64_t>(std::max<int64_t>(3 * len, 32), 768); }

constexpr Window k_step{128, step_window, 4};
constexpr Window k_budget{256, budget_window, 3};

// True when the last `span` tokens are copies of one block of length `len`.
bool tail_is_periodic(const std::vector<int32_t> &t, int64_t len, int64_t span) {
    const int64_t n = static_cast<int64_t>(t.size());
    // The first block of the span is the reference, so comparison starts one block in. The caller
    // has checked that span fits in t.
    for (int64_t i = n - span + len; i < n; ++i)
        if (t[i] != t[i - len]) return false;
    return true;
}

// Finds the smallest repeating block length and cuts the tail to one copy of it. Returns the block
// length, or 0 when nothing repeats.
int64_t cut_repeating_tail(std::vector<int32_t> &t, const Window &w) {
    const int64_t n0 = static_cast<int64_t>(t.size());
    // Shortest first, so a run of one token is reported as length 1 and not 2.
    for (int64_t len = 1; len <= w.max_block; ++len) {
        const int64_t win = w.window(len);
        // Rounded up to whole blocks: under k_step, length 3 needs 22 copies, or 66 tokens.
        const int64_t repeats = std::max(w.min_repeats, (win + len - 1) / len);
        const int64_t span = repeats * len;
        // Not a break, because a longer block can need less: under k_step length 3 needs 66 tokens
        // but length 4 only 64.
        if (n0 < span) continue;
        if (!tail_is_periodic(t, len, span)) continue;
        int64_t n = n0;
        // Goes on past the checked span, so earlier copies are dropped too: 100 tokens of one
        // 10-token block end as 10.
        while (n >= 2 * len && std::equal(t.begin() + (n - len), t.begin() + n, t.begin() + (n - 2 * len)))
            n -= len;
        t.resize(static_cast<size_t>(n));
        return len;
    }
    return 0;
}

} // namespace

bool stop_on_repetition(std::vector<int32_t> &tokens, const char *caller, velora_log_level level) {
    if (!repetition_guard_enabled()) return false;
    const int64_t len = cut_repeating_tail(tokens, k_step);
    if (len == 0) return false;
    log_msg(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
            "The transcript may be incomplete.",
            caller, static_cast<int>(len), static_cast<int>(tokens.size()));
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int32_t> &tokens, const char *caller, velora_log_level level) {
    if (!repetition_guard_enabled()) return;
    const size_t before = tokens.size();
    const int64_t len = cut_repeating_tail(tokens, k_budget);
    if (len == 0) return;
    log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", caller,
            static_cast<int>(before - tokens.size()), static_cast<int>(len));
}

} // namespace velora
