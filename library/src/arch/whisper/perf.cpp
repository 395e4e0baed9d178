/*
 * Adds up the time and the number of calls of each stage of a whisper run and prints them as debug
 * lines. Timings enter through perf_add, directly or from a PerfScope that ends, and land in the
 * slot of WhisperPerf::timers that the timer id selects. A run calls perf_reset at its start and
 * perf_report at its end, so the figures cover one run. The report relies on the order of the ids
 * in the enum.
 */
#include "arch/whisper/perf.h"

#include <cstring>

#include "arch/whisper/whisper_session.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// Ids index the timers array directly, so a new id without a matching slot must fail to build
// rather than write past the array.
static_assert(perf_timer_count == WhisperPerf::k_timers, "one slot per stage timer");

double ms(const WhisperPerf &p, int id) { return static_cast<double>(p.timers[id].us) / 1000.0; }

// Mean time per call, with 0 for a stage that never ran: 3000 us over 4 calls gives 750.0.
double avg_us(const WhisperPerf &p, int id) {
    const WhisperPerfTimer &t = p.timers[id];
    return t.count > 0 ? static_cast<double>(t.us) / t.count : 0.0;
}

} // namespace

void perf_add(WhisperPerf &perf, WhisperPerfTimerId id, int64_t us) {
    WhisperPerfTimer &t = perf.timers[id];
    t.us += us;
    t.count += 1;
}

void PerfScope::stop() {
    if (perf_ == nullptr) return;
    perf_add(*perf_, id_, now_us() - start_);
    // Clearing the pointer makes a second call do nothing, so the destructor doesn't count the
    // same span again after an explicit stop().
    perf_ = nullptr;
}

void perf_reset(WhisperPerf &perf) { perf = WhisperPerf{}; }

void perf_report(const WhisperPerf &p) {
    if (!env::flag("VELORA_PERF_DEBUG")) return;
    // The flag decides whether anything is printed; the text of the variable is needed further
    // down to choose the detailed lines.
    const char *mode = env::str("VELORA_PERF_DEBUG");
    log_msg(VELORA_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.n_windows,
            p.timers[perf_enc_compute].count, p.timers[perf_cross_compute].count, p.timers[perf_prompt_compute].count,
            p.timers[perf_step_compute].count);
    log_msg(VELORA_LOG_DEBUG,
            "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(p, perf_enc_build) + ms(p, perf_enc_alloc) + ms(p, perf_enc_compute) + ms(p, perf_enc_read),
            ms(p, perf_enc_build), ms(p, perf_enc_alloc), ms(p, perf_enc_compute), ms(p, perf_enc_read));
    log_msg(VELORA_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(p, perf_cross_build) + ms(p, perf_cross_alloc) + ms(p, perf_cross_compute), ms(p, perf_cross_build),
            ms(p, perf_cross_alloc), ms(p, perf_cross_compute));
    // Each row names the first of five consecutive ids, read below as f to f + 4: build, alloc,
    // compute, read, host. For the step stage these are 12 to 16. Inserting or reordering ids
    // inside such a group would put times under the wrong label.
    const struct {
        const char *label;
        int first;
    } stages[] = {{"prompt", perf_prompt_build}, {"step  ", perf_step_build}};
    for (const auto &s : stages) {
        const int f = s.first;
        log_msg(VELORA_LOG_DEBUG,
                "[whisper-perf] %s total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                s.label, ms(p, f) + ms(p, f + 1) + ms(p, f + 2) + ms(p, f + 3) + ms(p, f + 4), ms(p, f), ms(p, f + 1),
                ms(p, f + 2), ms(p, f + 3), ms(p, f + 4));
    }
    log_msg(VELORA_LOG_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg_us(p, perf_step_build), avg_us(p, perf_step_alloc), avg_us(p, perf_step_compute),
            avg_us(p, perf_step_read), avg_us(p, perf_step_host));
    // The split of the host time needs "cpu" or "all" somewhere in the value; with another value
    // the report ends here.
    if (mode == nullptr || (std::strstr(mode, "cpu") == nullptr && std::strstr(mode, "all") == nullptr)) return;
    log_msg(VELORA_LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p, perf_prompt_suppress), ms(p, perf_prompt_ts), ms(p, perf_prompt_sample), ms(p, perf_prompt_logprob));
    log_msg(VELORA_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p, perf_step_suppress), ms(p, perf_step_ts), ms(p, perf_step_sample), ms(p, perf_step_logprob));
    log_msg(VELORA_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            avg_us(p, perf_step_suppress), avg_us(p, perf_step_ts), avg_us(p, perf_step_sample),
            avg_us(p, perf_step_logprob));
}

} // namespace whisper
} // namespace velora
