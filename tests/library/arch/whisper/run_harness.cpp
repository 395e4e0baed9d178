/*
 * Writes a scripted model to a temporary file, loads it and opens one session on it. Runs then
 * feed generated tones through that session, and the readers copy its segments and window traces
 * into plain values that tests compare.
 */
#include "run_harness.h"

#include <cmath>

namespace whisper_test {

std::ostream &operator<<(std::ostream &os, const Seg &s) {
    return os << "[" << s.t0 << ", " << s.t1 << " \"" << s.text << "\"]";
}

ScriptedRun::ScriptedRun(const ScriptedWhisper &script, const velora_session_params *params) {
    const std::string path = dir_.file("scripted.gguf");
    // Every early return leaves session_ null, which is what ok() tests.
    if (!script.write(path)) return;
    if (load(path, model_) != VELORA_OK) return;
    // One compute thread: the graphs are tiny, and the suite runs many test processes at once.
    velora_session_params one_thread;
    velora_session_params_init(&one_thread);
    one_thread.n_threads = 1;
    if (velora_session_init(model_.model, params != nullptr ? params : &one_thread, &session_) != VELORA_OK)
        session_ = nullptr;
}

// Runs before the members are destroyed, so the session goes before its model.
ScriptedRun::~ScriptedRun() { velora_session_free(session_); }

velora_status ScriptedRun::run(double seconds, const velora_run_params *params) {
    const std::vector<float> pcm = tone(seconds);
    return velora_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

std::vector<Seg> ScriptedRun::segments() const {
    std::vector<Seg> out;
    for (int i = 0; i < velora_n_segments(session_); ++i) {
        velora_segment seg;
        seg.struct_size = sizeof seg;
        if (velora_get_segment(session_, i, &seg) != VELORA_OK) break;
        // The text is copied, so a list can still be compared after another run.
        out.push_back({seg.text != nullptr ? seg.text : "", seg.t0_ms, seg.t1_ms});
    }
    return out;
}

std::vector<int64_t> ScriptedRun::window_starts() const {
    std::vector<int64_t> out;
    for (const auto &t : traces())
        out.push_back(t.start_ms);
    return out;
}

std::vector<float> tone(double seconds) {
    // Rounding keeps the last sample when the product lands just below a whole number: 1.0 +
    // 1/16000 seconds gives 16001.
    const size_t n = static_cast<size_t>(std::lround(seconds * 16000.0));
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0));
    return pcm;
}

// Leaves the extension unchained; get() links it at each call.
RunOptions::RunOptions() {
    velora_run_params_init(&params);
    velora_whisper_run_ext_init(&ext);
}

} // namespace whisper_test
