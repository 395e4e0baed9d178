// A stand-in model family for end-to-end tests of vorn-speech: registered through the test seam
// under the architecture "vorn_double", it behaves as each model file's metadata tells it (string
// keys beginning with "double."), so one test build of the helper serves every scenario. It is
// linked only into vorn-speech-double, the test build of the helper.
//
// Keys (all optional):
//   double.roles            "asr" (default), "diarize" or "asr,diarize"
//   double.languages        comma-separated language codes
//   double.lang_detect, double.translate, double.streaming   "1" turns the capability on
//   double.timestamps       finest timestamp kind, 0 to 4 (default 2, segment)
//   double.max_audio_ms     the capabilities' limit (default 0, none)
//   double.limit_ms         a session limit that differs from the capabilities' one
//   double.language         detected language of every run (default "en"; a requested one wins)
//   double.text             words of every piece, spread evenly over it; without it a piece gives
//                           one segment "piece<k> n=<samples> ts=<kind> task=<task> lang=<lang>"
//   double.status           status of the runs, after their result is set (default 0)
//   double.status_piece     only this run (1-based) gets double.status (default: every run)
//   double.block_piece      this run waits until the abort callback fires, then returns
//   double.block_result     "aborted" (default) or "ok": what the blocked run returns
//   double.block_marker     a file the blocked run creates when it starts waiting
//   double.block_poll_ms    how often the blocked run asks the abort callback (default 1 ms)
//   double.session_status   status of session creation
//   double.feed_status, double.feed_fail_at  the feed_fail_at-th stream feed returns feed_status
//   double.finalize_status  status of the stream finalize
//   double.spans            diarizer output "<speaker>:<start ms>-<end ms>;..." (speaker 1-based,
//                           times multiples of 10 ms)
//   double.diarize_block    "1": the diarize run waits until the abort callback fires
//
// A stream hypothesis holds one word "s<i>" per 8000 samples fed.
#pragma once

#include <memory>

namespace vorn_test {

class DoubleFamily {
  public:
    DoubleFamily();
    ~DoubleFamily();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vorn_test
