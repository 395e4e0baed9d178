// End-to-end sessions with the helper as a child: vorn-speech itself, or vorn-speech-double, the test
// build whose stand-in family behaves as each model file's "double." metadata says. Model files,
// commands and the messages the helper answers with, parsed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper_child.h"
#include "support/temp_dir.h"

namespace vorn_test {

using Json = nlohmann::ordered_json;
using Keys = std::map<std::string, std::string>;

// Environment variables that hold the tensor library's and the BLAS library's thread pools to one
// compute thread: the suite runs many test processes at once, and pools of one thread per core in
// each would crowd each other out.
const std::vector<std::pair<std::string, std::string>> &one_compute_thread();

// vorn-speech itself, with one compute thread.
ChildOptions real_helper();

// Writes a model file of the stand-in family with these "double." keys (names without the prefix).
std::string write_double_model(const velora_test::TempDir &dir, const std::string &name, const Keys &keys = {});

// The helper's standard-error lines of its own target ("vorn_speech"), without the worker's exit line.
std::vector<std::string> helper_lines(const std::vector<std::string> &stderr_lines);

// Whether `text` matches `pattern`, where '*' stands for any run of characters.
bool glob_match(const std::string &pattern, const std::string &text);

// Deterministic noise in [-amplitude, amplitude].
std::vector<float> noise(size_t n, float amplitude, uint32_t seed = 7);

// A helper child spoken to in parsed messages; it must start by announcing itself.
class HelperSession {
  public:
    explicit HelperSession(ChildOptions options);

    HelperChild &child() { return child_; }

    // The next message, parsed (a null value at the end of output).
    Json next();
    // Messages up to and including the next reply.
    std::vector<Json> until_reply();

    void send(const Json &command) { child_.send_json(command.dump()); }
    void send_pcm(const std::vector<float> &samples) { child_.send_pcm(samples); }

    void load(const std::string &id, const std::string &path, const std::string &role = "stt",
              const std::string &slot = "user", uint64_t size_bytes = 0);
    void unload(const std::string &role, const std::string &slot);
    // A transcribe command followed by its audio.
    void transcribe(uint64_t run, const Json &options, const std::vector<float> &pcm, bool preview = false);

    // Loads and expects success (the status, then a null reply).
    void load_ok(const std::string &id, const std::string &path, const std::string &role = "stt",
                 const std::string &slot = "user", uint64_t size_bytes = 0);

  private:
    HelperChild child_;
};

// vorn-speech-double, with these variables in its environment.
class DoubleHelper : public HelperSession {
  public:
    explicit DoubleHelper(std::vector<std::pair<std::string, std::string>> env = {});
};

// Reply messages.
Json reply_ok();
Json reply_error(const std::string &code, const std::string &message = "");

// The result of a "done" message without speakers, of a transcription ("event") or a live session
// ("live"): its statistics checked against the audio length and removed, with the empty speakers.
Json offline_result_of(const Json &done, double audio_seconds);
Json live_result_of(const Json &done, double audio_seconds);

// The messages of one kind ("event" or "live") whose "t" is `t`.
std::vector<Json> events(const std::vector<Json> &messages, const std::string &op, const std::string &t);

// Transcribes 2 s of noise with no options as run 1: the "done" event's text, after expecting a reply
// without an error and a "done" event ("" when either is missing).
std::string transcribed_noise_text(HelperSession &helper);

// Starts live run `run`, expects "started", sends `packets` 100 ms packets of noise at `amplitude` (seeds
// 1, 2, ...) and ends the session: the messages up to the reply.
std::vector<Json> live_noise_session(HelperSession &helper, uint64_t run, uint32_t packets, float amplitude);

// The end of a finished live session: a "done" live event with `text` right before an ok reply, the
// child's clean exit, and `line` among the helper's standard-error lines.
void expect_live_end(HelperSession &helper, const std::vector<Json> &m, const std::string &text,
                     const std::string &line);

} // namespace vorn_test
