#include "scripted_family.h"

#include <algorithm>

namespace scripted {
namespace {

bool has_kind(const std::vector<uint32_t> &kinds, uint32_t kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

velora_status run(velora_session *s, const float *pcm, int n, const velora_run_params *p) {
    Script &sc = script();
    ++sc.run_calls;
    sc.seen_run = *p;
    return sc.run ? sc.run(s, pcm, n, p) : VELORA_OK;
}

velora_status run_validate(const velora_session *s, const velora_run_params *p) {
    Script &sc = script();
    ++sc.run_validate_calls;
    sc.seen_run = *p;
    return sc.run_validate ? sc.run_validate(s, p) : VELORA_OK;
}

velora_status stream_validate(const velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    Script &sc = script();
    ++sc.stream_validate_calls;
    return sc.stream_validate ? sc.stream_validate(s, rp, sp) : VELORA_OK;
}

velora_status stream_begin(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    Script &sc = script();
    ++sc.stream_begin_calls;
    sc.seen_run = *rp;
    sc.seen_stream = *sp;
    return sc.stream_begin ? sc.stream_begin(s, rp, sp) : VELORA_OK;
}

velora_status stream_feed(velora_session *s, const float *pcm, int n, velora_stream_update *u) {
    Script &sc = script();
    return sc.stream_feed ? sc.stream_feed(s, pcm, n, u) : VELORA_OK;
}

velora_status stream_finalize(velora_session *s, velora_stream_update *u) {
    Script &sc = script();
    return sc.stream_finalize ? sc.stream_finalize(s, u) : VELORA_OK;
}

void stream_reset(velora_session *s) {
    Script &sc = script();
    ++sc.stream_reset_calls;
    if (sc.stream_reset) sc.stream_reset(s);
}

bool accepts_ext_kind(const velora_model *, velora_ext_slot slot, uint32_t kind) {
    if (slot == VELORA_EXT_SLOT_RUN) return has_kind(script().run_kinds, kind);
    if (slot == VELORA_EXT_SLOT_STREAM) return has_kind(script().stream_kinds, kind);
    return false;
}

constexpr velora::Arch make_full() {
    velora::Arch a;
    a.name = "scripted_asr";
    a.run = run;
    a.stream_validate = stream_validate;
    a.stream_begin = stream_begin;
    a.stream_feed = stream_feed;
    a.stream_finalize = stream_finalize;
    a.stream_reset = stream_reset;
    a.accepts_ext_kind = accepts_ext_kind;
    a.run_validate = run_validate;
    return a;
}

const velora::Arch k_full = make_full();

} // namespace

Script &script() {
    static Script s;
    return s;
}

const velora::Arch &full_arch() { return k_full; }

void Fixture::SetUp() {
    script() = Script{};
    arch = full_arch();
    model.arch = &arch;
    model.roles = VELORA_ROLE_ASR;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_WORD;
    model.caps.streaming = true;
    model.caps.translate = true;
    session.model = &model;
}

} // namespace scripted
