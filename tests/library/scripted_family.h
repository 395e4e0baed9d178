// A scripted recognition family for the run and stream entries: a hook table whose hooks forward to
// the function objects of the current test, a model bound to it and a session that counts scratch
// releases.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "arch.h"
#include "model.h"
#include "records.h"
#include "session.h"

namespace scripted {

struct Script {
    std::function<velora_status(velora_session *, const float *, int, const velora_run_params *)> run;
    std::function<velora_status(const velora_session *, const velora_run_params *)> run_validate;
    std::function<velora_status(const velora_session *, const velora_run_params *, const velora_stream_params *)>
        stream_validate;
    std::function<velora_status(velora_session *, const velora_run_params *, const velora_stream_params *)>
        stream_begin;
    std::function<velora_status(velora_session *, const float *, int, velora_stream_update *)> stream_feed;
    std::function<velora_status(velora_session *, velora_stream_update *)> stream_finalize;
    std::function<void(velora_session *)> stream_reset;
    std::vector<uint32_t> run_kinds;    // extension kinds accepted in the run slot
    std::vector<uint32_t> stream_kinds; // ... in the stream slot

    int run_calls = 0;
    int run_validate_calls = 0;
    int stream_validate_calls = 0;
    int stream_begin_calls = 0;
    int stream_reset_calls = 0;
    velora_run_params seen_run{};       // parameters the last run-side hook received
    velora_stream_params seen_stream{}; // stream parameters the last stream-side hook received
};

// The script of the running test; reset by Fixture::SetUp.
Script &script();

// Every hook filled, each forwarding to script() (a missing function object answers 0).
const velora::Arch &full_arch();

struct CountingSession : velora_session {
    void on_scratch_released() override { ++released; }
    int released = 0;
};

class Fixture : public ::testing::Test {
  public:
    void SetUp() override;

    // Sets a hypothesis the way a family stream hook does.
    static void hypothesis(velora_session *s, const std::string &text) {
        s->result.full_text = text;
        s->result.result_valid = true;
    }

    velora::Arch arch{};
    velora_model model;
    CountingSession session;
    std::vector<float> pcm = std::vector<float>(160, 0.0f);
};

} // namespace scripted
