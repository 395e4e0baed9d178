// The stream entries: begin, feed, finalize, reset and the two getters. The family's stream hooks
// rewrite the hypothesis; text stabilisation turns it into committed text and a tail.
#include <exception>
#include <new>
#include <string>

#include "arch.h"
#include "common/text/prompting.h"
#include "entry.h"
#include "model.h"
#include "records.h"
#include "run_validate.h"
#include "session.h"
#include "text_stabilize.h"

namespace velora {
namespace {

const char k_empty[] = "";

// Once the state is FAILED, feed and finalize refuse the session, because both require STREAMING.
// A new begin or a reset leads out of it.
void fail_stream(velora_session *s, velora_status status) {
    s->stream_state = VELORA_STREAM_FAILED;
    s->stream_failure_status = status;
}

// Runs a stream hook; an exception marks the stream failed (VELORA_ERR_OUT_OF_MEMORY for out of memory, else
// VELORA_ERR_BACKEND) and then continues to the entry's handler.
template <class Hook> velora_status guard_stream_hook(velora_session *s, Hook &&hook) {
    try {
        return hook();
    } catch (const std::bad_alloc &) {
        fail_stream(s, VELORA_ERR_OUT_OF_MEMORY);
        throw;
    } catch (...) {
        fail_stream(s, VELORA_ERR_BACKEND);
        throw;
    }
}

// The hook is called without a null test, so the caller must have checked the model, its arch and
// stream_begin beforehand.
velora_status call_stream_hook(velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    return guard_stream_hook(s, [&] { return s->model->arch->stream_begin(s, rp, sp); });
}

const Arch *arch_of(const velora_session *s) { return s->model != nullptr ? s->model->arch : nullptr; }

// Copies the run options that the hooks may read for the whole stream into the session.
void keep_stream_options(velora_session *s, const velora_run_params &p) {
    // A null language and an empty one are both stored as an empty string, and hook_run_params
    // turns both back into null.
    s->stream_language = p.language != nullptr ? p.language : "";
    s->stream_target_language = p.target_language != nullptr ? p.target_language : "";
    s->stream_vocabulary = prompting::terms(&p);
    // These pointers refer to the strings in stream_vocabulary, so they have to be rebuilt
    // whenever that vector is assigned, and only after the assignment.
    s->stream_vocabulary_ptrs.clear();
    for (const std::string &term : s->stream_vocabulary)
        s->stream_vocabulary_ptrs.push_back(term.c_str());
    // The flag keeps an empty prompt apart from no prompt, which the stored string alone could not
    // do.
    s->stream_has_prompt = p.prompt != nullptr;
    s->stream_prompt = p.prompt != nullptr ? p.prompt : "";
}

// The prepared run parameters re-pointed at the session's own copies.
velora_run_params hook_run_params(const velora_session *s, velora_run_params p) {
    p.language = s->stream_language.empty() ? nullptr : s->stream_language.c_str();
    p.target_language = s->stream_target_language.empty() ? nullptr : s->stream_target_language.c_str();
    p.vocabulary = s->stream_vocabulary_ptrs.empty() ? nullptr : s->stream_vocabulary_ptrs.data();
    p.n_vocabulary = static_cast<int32_t>(s->stream_vocabulary_ptrs.size());
    p.prompt = s->stream_has_prompt ? s->stream_prompt.c_str() : nullptr;
    // A prefix with text has been refused by now, so this drops at most an empty one along with
    // its pointer into the caller's memory.
    p.prefix = nullptr;
    return p;
}

// Runs all checks before reset_for_new_result, and stores nothing in the session itself until
// then. From there on a failure marks the stream failed.
velora_status stream_begin(velora_session *s, const velora_run_params *caller_rp,
                           const velora_stream_params *caller_sp) {
    if (s == nullptr) return VELORA_ERR_INVALID_ARGUMENT;

    velora_run_params rp = default_run_params();
    if (velora_status st = read_params(caller_rp, k_min_run_params, rp)) return st;
    // The local record is complete, with defaults in the fields the caller's record did not reach,
    // so it now states its full size to the code that reads it next.
    rp.struct_size = sizeof rp;

    velora_stream_params sp = default_stream_params();
    if (velora_status st = read_params(caller_sp, k_min_stream_params, sp)) return st;
    sp.struct_size = sizeof sp;
    // The unsigned casts reject negative values together with those too large: the policy may be 0
    // to 2 and the window 0 to 32, and -1 fails both.
    if (static_cast<uint32_t>(sp.text_policy) > 2) return VELORA_ERR_INVALID_ARGUMENT;
    if (static_cast<uint32_t>(sp.agreement_window) > 32) return VELORA_ERR_INVALID_ARGUMENT;

    // Only a running stream blocks a new one. An idle, finalized or failed session may begin
    // without a reset.
    if (s->stream_state == VELORA_STREAM_STREAMING) return VELORA_ERR_INVALID_ARGUMENT;

    velora_model *model = s->model;
    const Arch *arch = arch_of(s);
    // Feed and finalize are required here although only begin is about to run, so that a stream
    // that starts can also be continued and ended.
    if (arch == nullptr || !model->caps.streaming || arch->stream_begin == nullptr || arch->stream_feed == nullptr ||
        arch->stream_finalize == nullptr)
        return VELORA_ERR_NOT_IMPLEMENTED;

    if (velora_status st = validate_run_params_common(s, rp)) return st;
    if (rp.task == VELORA_TASK_TRANSLATE || rp.task == VELORA_TASK_INSTRUCT) return VELORA_ERR_UNSUPPORTED_TASK;
    if (rp.prefix != nullptr && rp.prefix[0] != '\0') {
        log_msg(VELORA_LOG_ERROR, "velora_stream_begin: a transcript prefix is not accepted for streaming");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (sp.ext != nullptr) {
        const velora_ext_header *head = ext_head(sp.ext);
        // The size is checked before kind is read, since a shorter header might not contain it.
        if (head->struct_size < k_min_ext) return VELORA_ERR_STRUCT_SIZE;
        if (!velora_model_accepts_ext_kind(model, VELORA_EXT_SLOT_STREAM, head->kind))
            return VELORA_ERR_INVALID_ARGUMENT;
    }
    warn_unsupported_advisory(model, rp);
    if (velora_status st = prepare_prompting(model, rp)) return st;
    if (arch->stream_validate != nullptr)
        if (velora_status st = arch->stream_validate(s, &rp, &sp)) return st;

    reset_for_new_result(s);
    // Set before the hook runs, so the hook sees a streaming session; the error paths overwrite it
    // with FAILED.
    s->stream_state = VELORA_STREAM_STREAMING;
    s->stream_text_policy = sp.text_policy;
    s->stream_agreement_window = sp.agreement_window;
    keep_stream_options(s, rp);

    // The hook gets pointers to the session's copies of language, target language, vocabulary and
    // prompt, so it can go on using them in later feeds when the caller's strings are gone.
    const velora_run_params hook_rp = hook_run_params(s, rp);
    const velora_status st = call_stream_hook(s, &hook_rp, &sp);
    if (st != VELORA_OK) {
        fail_stream(s, st);
        return st;
    }
    note_hypothesis(s);
    return VELORA_OK;
}

// Checks an update record and clears its fields after struct_size; NULL is allowed.
velora_status open_update(velora_stream_update *update) {
    if (update == nullptr) return VELORA_OK;
    return begin_fill(update, k_min_stream_update);
}

// The update record is opened first, so a refused call still leaves it cleared. Null or empty
// audio and samples that are not finite are refused before the hook runs and leave the stream
// running, whereas an error from the hook ends it.
velora_status stream_feed(velora_session *s, const float *pcm, int32_t n, velora_stream_update *update) {
    if (velora_status st = open_update(update)) return st;
    if (s == nullptr || pcm == nullptr || n <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    if (s->stream_state != VELORA_STREAM_STREAMING) return VELORA_ERR_INVALID_ARGUMENT;
    if (!all_samples_finite(pcm, n)) return VELORA_ERR_INVALID_ARGUMENT;
    const Arch *arch = arch_of(s);
    if (arch == nullptr || arch->stream_feed == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;

    // Taken before the hook, which may rewrite the result; publish_observable_delta needs the
    // earlier values to tell what changed.
    const int32_t revision_before = s->stream_revision;
    const bool valid_before = s->result.result_valid;
    s->stream_kept_tokens = 0;
    s->stream_kept_text = 0;
    const velora_status st = guard_stream_hook(s, [&] { return arch->stream_feed(s, pcm, n, update); });
    if (st != VELORA_OK) {
        fail_stream(s, st);
        return st;
    }

    const bool text_changed = note_hypothesis(s);
    const StreamTextChange change = apply_stream_text_policy(s, false);
    const bool no_policy = s->stream_text_policy == VELORA_TEXT_POLICY_NONE;
    // Without a text policy, a feed reports no segment, word or token as stable. The counts must
    // be cleared before the delta is published.
    if (no_policy) {
        s->stable_segments = 0;
        s->stable_words = 0;
        s->stable_tokens = 0;
    }
    publish_observable_delta(s, update, revision_before, text_changed, valid_before, change.committed_changed,
                             change.tail_changed);
    // Cleared last, because the hook and the publishing step were both given this record. Finalize
    // has no such step.
    if (no_policy && update != nullptr) update->committed_ms = 0;
    return VELORA_OK;
}

// Follows the same path as a feed, but applies the text policy with true for the end of the
// stream, and leaves STREAMING on success, so a second finalize is refused.
velora_status stream_finalize(velora_session *s, velora_stream_update *update) {
    if (velora_status st = open_update(update)) return st;
    if (s == nullptr || s->stream_state != VELORA_STREAM_STREAMING) return VELORA_ERR_INVALID_ARGUMENT;
    const Arch *arch = arch_of(s);
    if (arch == nullptr || arch->stream_finalize == nullptr) return VELORA_ERR_NOT_IMPLEMENTED;

    const int32_t revision_before = s->stream_revision;
    const bool valid_before = s->result.result_valid;
    s->stream_kept_tokens = 0;
    s->stream_kept_text = 0;
    const velora_status st = guard_stream_hook(s, [&] { return arch->stream_finalize(s, update); });
    // Placed before the status test, so the record is marked final even when the hook returns an
    // error. An exception skips this line.
    if (update != nullptr) update->final = true;
    if (st != VELORA_OK) {
        fail_stream(s, st);
        return st;
    }

    const bool text_changed = note_hypothesis(s);
    const StreamTextChange change = apply_stream_text_policy(s, true);
    publish_observable_delta(s, update, revision_before, text_changed, valid_before, change.committed_changed,
                             change.tail_changed);
    s->stream_state = VELORA_STREAM_FINALIZED;
    return VELORA_OK;
}

} // namespace
} // namespace velora

extern "C" {

velora_status velora_stream_begin(velora_session *session, const velora_run_params *run_params,
                                  const velora_stream_params *stream_params) {
    return velora::guarded_entry("velora_stream_begin",
                                 [&] { return velora::stream_begin(session, run_params, stream_params); });
}

velora_status velora_stream_feed(velora_session *session, const float *pcm, int32_t n_samples,
                                 velora_stream_update *update) {
    return velora::guarded_entry("velora_stream_feed",
                                 [&] { return velora::stream_feed(session, pcm, n_samples, update); });
}

velora_status velora_stream_finalize(velora_session *session, velora_stream_update *update) {
    return velora::guarded_entry("velora_stream_finalize", [&] { return velora::stream_finalize(session, update); });
}

void velora_stream_reset(velora_session *session) {
    if (session == nullptr) return;
    // An exception from the family's hook is held until the session's own state has been cleared,
    // then raised again inside guarded_teardown. Raised at once, it would leave the old result and
    // state in place.
    std::exception_ptr held;
    const velora::Arch *arch = velora::arch_of(session);
    if (arch != nullptr && arch->stream_reset != nullptr) {
        try {
            arch->stream_reset(session);
        } catch (...) {
            held = std::current_exception();
        }
    }
    session->clear_result();
    session->stream_state = VELORA_STREAM_IDLE;
    session->aborted = false;
    if (held) velora::guarded_teardown("velora_stream_reset", [&] { std::rethrow_exception(held); });
}

int32_t velora_stream_get_state(const velora_session *session) {
    return session != nullptr ? session->stream_state : VELORA_STREAM_IDLE;
}

velora_status velora_stream_get_text(const velora_session *session, velora_stream_text *out) {
    if (velora_status st = velora::begin_fill(out, velora::k_min_stream_text)) return st;
    // Starts from the caller's opened record, so the fields not assigned below keep what
    // begin_fill left there.
    velora_stream_text t = *out;
    if (session == nullptr || !session->result.result_valid) {
        // Without a result the three texts are empty strings with length 0, so a caller can read
        // them without a null test.
        t.text = t.committed = t.tail = velora::k_empty;
        t.text_len = t.committed_len = t.tail_len = t.stable_len = 0;
    } else {
        t.text = session->result.full_text.c_str();
        t.text_len = session->result.full_text.size();
        t.committed = session->committed_text.c_str();
        t.committed_len = session->committed_text.size();
        t.tail = session->tail_text.c_str();
        t.tail_len = session->tail_text.size();
        // Lengths are in bytes. A stable length beyond the current text is cut to it: 14 against a
        // text of 10 bytes reports 10.
        t.stable_len = std::min(session->result.full_text.size(), session->stable_len);
    }
    velora::finish_fill(out, t);
    return VELORA_OK;
}

} // extern "C"
