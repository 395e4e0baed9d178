// Recognition sessions, their limits and timings, and the result accessors of the library interface.
#include <string>

#include "arch.h"
#include "entry.h"
#include "model.h"
#include "records.h"
#include "session.h"

namespace velora {
namespace {

constexpr const char *k_init_name = "velora_session_init";
// The length in bytes that a caller's record must have before its n_ctx may be judged; a 16-byte
// record ends before that field.
constexpr size_t k_n_ctx_end = 20; // callers whose record reaches n_ctx
constexpr uint32_t k_kv_type_max = 2;

// Fills p through read_params and then applies the range rules, so p must already hold the
// defaults when it comes in. n_ctx is looked at only when struct_size reaches 20, which keeps a
// caller with a shorter record from being refused over a field it does not have.
velora_status check_session_params(const velora_session_params *caller, velora_session_params &p) {
    const velora_status st = read_params(caller, k_min_session_params, p);
    if (st != VELORA_OK) return st;
    if (p.n_threads < 0) return VELORA_ERR_INVALID_ARGUMENT;
    // The unsigned cast lets one comparison cover both ends: 0, 1 and 2 pass, 3 fails, and -1
    // becomes 4294967295 and fails too.
    if (static_cast<uint32_t>(p.kv_type) > k_kv_type_max) return VELORA_ERR_INVALID_ARGUMENT;
    if (p.struct_size >= k_n_ctx_end && p.n_ctx < 0) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_OK;
}

// The role is checked first, then the model, then the parameters, and only then the family's hook,
// so a caller with several mistakes gets the status of the earliest check. The checked copy serves
// validation alone.
velora_status init_session(velora_model *model, const velora_session_params *caller, velora_session *&out) {
    if ((model->roles & VELORA_ROLE_ASR) == 0) return VELORA_ERR_ROLE_UNSUPPORTED;
    const velora_status rs = reject_metadata_only(model, k_init_name);
    if (rs != VELORA_OK) return rs;
    velora_session_params checked = default_session_params();
    const velora_status ps = check_session_params(caller, checked);
    if (ps != VELORA_OK) return ps;
    if (model->arch == nullptr || model->arch->init_context == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;
    // The hook receives the caller's own record, whose struct_size may be shorter than the full
    // type, or this local when the caller passed none. The local ends with this function, so a
    // hook has to copy what it needs and not keep the pointer.
    const velora_session_params defaults = default_session_params();
    return model->arch->init_context(model, caller != nullptr ? caller : &defaults, &out);
}

// The common gate of the result accessors: a null session and a session without a valid result
// look the same to the caller.
bool has_result(const velora_session *s) { return s != nullptr && s->result.result_valid; }

// The member pointer selects the vector, so the four count functions share one body and one
// answer, 0, when there is no result.
template <class V> int entry_count(const velora_session *s, const V velora_session::ResultSet::*member) {
    return has_result(s) ? static_cast<int>((s->result.*member).size()) : 0;
}

// The entry at `index` of a session's current result, or NULL.
template <class V>
const typename V::value_type *entry_at(const velora_session *s, const V velora_session::ResultSet::*member,
                                       int32_t index) {
    // A negative index has to be refused before the cast to size_t below. With three entries,
    // index 2 yields the last one, while 3 and -1 yield null.
    if (!has_result(s) || index < 0) return nullptr;
    const V &v = s->result.*member;
    return static_cast<size_t>(index) < v.size() ? &v[static_cast<size_t>(index)] : nullptr;
}

// Checks and clears the record, then fills it from the entry when there is one.
template <class Rec, class Entry, class Copy>
velora_status fill_entry(Rec *out, size_t min_size, const Entry *entry, Copy &&copy) {
    // The record is checked before the entry is considered. An index out of range therefore
    // returns VELORA_OK with a cleared record, and a caller that must tell the cases apart
    // compares the index with the count first.
    const velora_status st = begin_fill(out, min_size);
    if (st != VELORA_OK || entry == nullptr) return st;
    // The copy step writes to a complete local record, never straight to out, because the caller's
    // record may be shorter than Rec.
    Rec full{};
    copy(*entry, full);
    finish_fill(out, full);
    return VELORA_OK;
}

} // namespace
} // namespace velora

extern "C" {

// Clears *out before the remaining checks, so that a failure after this point leaves the caller
// with null and not with an old pointer.
velora_status velora_session_init(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Declared outside the guarded call and captured by reference: if the hook stores a session
    // and then reports an error, the pointer is still reachable here and can be freed. Null is
    // accepted by velora_session_free, so the failure path needs no test.
    velora_session *session = nullptr;
    const velora_status st =
        velora::guarded_entry(velora::k_init_name, [&] { return velora::init_session(model, params, session); });
    if (st != VELORA_OK) {
        velora_session_free(session);
        session = nullptr;
    }
    *out = session;
    return st;
}

void velora_session_free(velora_session *session) {
    if (session == nullptr) return;
    // Ownership has to be read before the delete, since the session's fields are gone afterwards.
    // The model is freed last because the session refers to it until its own destruction ends.
    velora_model *model = session->owns_model ? session->model : nullptr;
    delete session;
    if (model != nullptr) velora::guarded_teardown("velora_session_free", [&] { velora_model_free(model); });
}

// Only the two pointers are stored, so whatever user_data points to must stay alive for as long as
// the callback can be called. A null callback replaces the earlier one.
void velora_set_abort_callback(velora_session *session, velora_abort_callback callback, void *user_data) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

velora_status velora_session_get_limits(const velora_session *session, velora_session_limits *out) {
    if (session == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const velora_status st = velora::begin_fill(out, velora::k_min_session_limits);
    if (st != VELORA_OK) return st;
    velora_session_limits full{};
    const velora_model *model = session->model;
    const velora::LmContextBlock *lm = model != nullptr ? &model->lm_context : nullptr;
    if (lm != nullptr && lm->valid && lm->max_positions > 0) {
        const int32_t max = lm->max_positions;
        // The session's n_ctx can only lower the model's limit. With max_positions 448, an n_ctx
        // of 200 gives 200, while 0 and 1000 both give 448.
        full.n_ctx = session->n_ctx > 0 && session->n_ctx < max ? session->n_ctx : max;
        if (lm->fixed_max_audio) {
            full.max_audio_ms = model->caps.max_audio_ms;
        } else {
            // Widened to 64 bits before the subtractions. With n_ctx 400, an overhead of 50 and a
            // reserve of 100, the room is 250 tokens; at 40 ms a token that is 10000 ms, and an
            // encoder limit of 8000 cuts it to 8000. Without room for one token, max_audio_ms
            // stays 0.
            const int64_t room =
                static_cast<int64_t>(full.n_ctx) - lm->prompt_overhead_tokens - lm->generation_reserve_tokens;
            if (room >= 1 && lm->ms_per_audio_token > 0.0)
                full.max_audio_ms = static_cast<int64_t>(lm->ms_per_audio_token * static_cast<double>(room));
            if (lm->encoder_max_audio_ms > 0 && lm->encoder_max_audio_ms < full.max_audio_ms)
                full.max_audio_ms = lm->encoder_max_audio_ms;
        }
        // A kv_type of 1 counts four bytes an element and the other values two: 400 positions of
        // 1000 elements take 800000 bytes at two. The cast on the first factor makes the whole
        // product 64-bit.
        full.kv_bytes =
            static_cast<int64_t>(full.n_ctx) * lm->kv_elements_per_position * (session->kv_type == 1 ? 4 : 2);
    } else {
        // Without usable context data, n_ctx and kv_bytes stay 0 and only the audio limit is
        // reported.
        full.max_audio_ms = model != nullptr ? model->caps.max_audio_ms : 0;
    }
    velora::finish_fill(out, full);
    return VELORA_OK;
}

velora_status velora_get_timings(const velora_session *session, velora_timings *out) {
    if (session == nullptr || out == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const velora_status st = velora::begin_fill(out, velora::k_min_timings);
    if (st != VELORA_OK) return st;
    velora_timings full{};
    // Dividing by a double keeps the fraction, so 1500 microseconds become 1.5 ms. The load time
    // is read from the model, so its sessions report the same figure.
    full.load_ms = session->model != nullptr ? static_cast<float>(session->model->load_time_us / 1000.0) : 0.0f;
    full.frontend_ms = static_cast<float>(session->frontend_us / 1000.0);
    full.encode_ms = static_cast<float>(session->encode_us / 1000.0);
    full.decode_ms = static_cast<float>(session->decode_us / 1000.0);
    velora::finish_fill(out, full);
    return VELORA_OK;
}

// The pointer is borrowed from the session's string and must not be used once the result is
// replaced or cleared or the session is freed. Without a result the caller gets an empty string,
// not null.
const char *velora_full_text(const velora_session *session) {
    return velora::has_result(session) ? session->result.full_text.c_str() : "";
}

const char *velora_raw_text(const velora_session *session) {
    return velora::has_result(session) ? session->result.raw_text.c_str() : "";
}

const char *velora_detected_language(const velora_session *session) {
    return velora::has_result(session) ? session->result.language.c_str() : "";
}

int32_t velora_returned_timestamp_kind(const velora_session *session) {
    return velora::has_result(session) ? session->result.timestamp_kind : 0;
}

int velora_n_segments(const velora_session *session) {
    return velora::entry_count(session, &velora_session::ResultSet::segments);
}
int velora_n_words(const velora_session *session) {
    return velora::entry_count(session, &velora_session::ResultSet::words);
}
int velora_n_tokens(const velora_session *session) {
    return velora::entry_count(session, &velora_session::ResultSet::tokens);
}
int velora_n_speaker_segments(const velora_session *session) {
    return velora::entry_count(session, &velora_session::ResultSet::speaker_segments);
}

velora_status velora_get_segment(const velora_session *session, int32_t index, velora_segment *out) {
    return velora::fill_entry(out, velora::k_min_segment,
                              velora::entry_at(session, &velora_session::ResultSet::segments, index),
                              [](const velora_session::SegmentEntry &e, velora_segment &r) {
                                  r.t0_ms = e.t0_ms;
                                  r.t1_ms = e.t1_ms;
                                  r.first_word = e.first_word;
                                  r.n_words = e.n_words;
                                  r.first_token = e.first_token;
                                  r.n_tokens = e.n_tokens;
                                  // Borrowed from the entry, not copied: the record's text is
                                  // valid only while this result lives.
                                  r.text = e.text.c_str();
                                  r.speaker = e.speaker;
                              });
}

velora_status velora_get_word(const velora_session *session, int32_t index, velora_word *out) {
    return velora::fill_entry(out, velora::k_min_word,
                              velora::entry_at(session, &velora_session::ResultSet::words, index),
                              [](const velora_session::WordEntry &e, velora_word &r) {
                                  r.t0_ms = e.t0_ms;
                                  r.t1_ms = e.t1_ms;
                                  r.segment = e.segment;
                                  r.first_token = e.first_token;
                                  r.n_tokens = e.n_tokens;
                                  r.text = e.text.c_str();
                              });
}

velora_status velora_get_token(const velora_session *session, int32_t index, velora_token *out) {
    return velora::fill_entry(out, velora::k_min_token,
                              velora::entry_at(session, &velora_session::ResultSet::tokens, index),
                              [](const velora_session::TokenEntry &e, velora_token &r) {
                                  r.id = e.id;
                                  r.p = e.p;
                                  r.t0_ms = e.t0_ms;
                                  r.t1_ms = e.t1_ms;
                                  r.segment = e.segment;
                                  r.word = e.word;
                                  r.text = e.text.c_str();
                              });
}

// This record carries no text pointer, unlike those of segments, words and tokens.
velora_status velora_get_speaker_segment(const velora_session *session, int32_t index, velora_speaker_segment *out) {
    return velora::fill_entry(out, velora::k_min_speaker_segment,
                              velora::entry_at(session, &velora_session::ResultSet::speaker_segments, index),
                              [](const velora::SpeakerSegmentEntry &e, velora_speaker_segment &r) {
                                  r.start_ms = e.start_ms;
                                  r.end_ms = e.end_ms;
                                  r.speaker = e.speaker;
                                  r.confidence = e.confidence;
                              });
}

} // extern "C"
