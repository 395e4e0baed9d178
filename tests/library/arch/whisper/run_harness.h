// Runs of a scripted whisper model through the library interface, with the results read back.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "arch/whisper/whisper_session.h"
#include "harness.h"
#include "scripts.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace whisper_test {

struct Seg {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Seg &o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};
std::ostream &operator<<(std::ostream &os, const Seg &s);

// A loaded scripted model with one session.
class ScriptedRun {
  public:
    explicit ScriptedRun(const ScriptedWhisper &script, const velora_session_params *params = nullptr);
    ~ScriptedRun();
    ScriptedRun(const ScriptedRun &) = delete;
    ScriptedRun &operator=(const ScriptedRun &) = delete;

    bool ok() const { return session_ != nullptr; }
    velora_model *model() const { return model_.model; }
    velora_session *session() const { return session_; }
    velora::whisper::WhisperSession &whisper() const {
        return *static_cast<velora::whisper::WhisperSession *>(session_);
    }

    // velora_run over `seconds` of a test tone, with the given params (NULL: defaults).
    velora_status run(double seconds, const velora_run_params *params = nullptr);

    std::vector<Seg> segments() const;
    std::string full_text() const { return velora_full_text(session_); }
    std::string raw_text() const { return velora_raw_text(session_); }
    const std::vector<velora_whisper_chunk_trace> &traces() const { return whisper().chunk_traces; }
    std::vector<int64_t> window_starts() const;

  private:
    velora_test::TempDir dir_;
    LoadedModel model_;
    velora_session *session_ = nullptr;
};

// Samples of a quiet tone.
std::vector<float> tone(double seconds);

// Run params with an extension chained; the record lives in the object.
struct RunOptions {
    RunOptions();
    velora_run_params params;
    velora_whisper_run_ext ext;
    const velora_run_params *get() {
        params.ext = &ext;
        return &params;
    }
};

} // namespace whisper_test
