#include "text_stabilize.h"

#include <algorithm>
#include <cstring>

#include "arch.h"
#include "model.h"
#include "session.h"

namespace velora {
namespace {

bool starts_with(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

size_t common_prefix(const std::string &a, const std::string &b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// The common prefix of H and J, as a stable point in H.
size_t prefix_point(const std::string &h, size_t common) {
    return common >= h.size() ? h.size() : back_off_to_char_start(h, common);
}

// Bytes of H, from `from` on, that equal J from byte `skip` + `from` on.
size_t common_prefix_from(const std::string &h, const std::string &j, size_t skip, size_t from) {
    const size_t n = std::min(h.size(), j.size() - skip);
    size_t i = std::min(from, n);
    while (i < n && h[i] == j[skip + i])
        ++i;
    return i;
}

void forget_join(velora_session *s) {
    velora_session::StableTextMemo &m = s->stable_memo;
    m.join.clear();
    m.join_tokens = 0;
    m.join_match[0] = m.join_match[1] = 0;
}

// The joined texts of the first n tokens. A join of fewer tokens held from the previous call grows by
// the tokens after it when the hook kept those tokens; any other join is made again.
const std::string &stable_join(velora_session *s, size_t n) {
    velora_session::StableTextMemo &m = s->stable_memo;
    if (m.join_tokens > n || m.join_tokens > s->stream_kept_tokens) forget_join(s);
    for (size_t i = m.join_tokens; i < n; ++i)
        m.join += s->result.tokens[i].text;
    m.join_tokens = n;
    return m.join;
}

// Common prefix of H and the join read from byte `skip`. The prefix found by the previous call holds
// as far as the hook kept the text, so only what lies after it is compared.
size_t join_match(velora_session *s, const std::string &h, size_t skip) {
    velora_session::StableTextMemo &m = s->stable_memo;
    const size_t known = std::min(m.join_match[skip], s->stream_kept_text);
    m.join_match[skip] = common_prefix_from(h, m.join, skip, known);
    return m.join_match[skip];
}

// Stable point from the counts a family reports.
size_t family_reported_point(velora_session *s, const std::string &h) {
    if (s->stable_tokens >= 1 && !s->result.tokens.empty()) {
        const size_t n = std::min(static_cast<size_t>(s->stable_tokens), s->result.tokens.size());
        const std::string &joined = stable_join(s, n);
        const size_t whole = join_match(s, h, 0);
        const bool trim = whole != joined.size() && !joined.empty() && joined[0] == ' ' && (h.empty() || h[0] != ' ');
        // A prefix not compared in this call says nothing about the next one.
        if (!trim) s->stable_memo.join_match[1] = 0;
        if (whole == joined.size()) return joined.size();
        if (trim) {
            const size_t trimmed = join_match(s, h, 1);
            if (trimmed == joined.size() - 1) return trimmed;
            return prefix_point(h, trimmed);
        }
        return prefix_point(h, whole);
    }
    forget_join(s);
    if (s->stable_tokens >= 1) return 0;
    const bool words_stable = s->stable_words > 0 && static_cast<size_t>(s->stable_words) >= s->result.words.size();
    const bool segments_stable =
        s->stable_segments > 0 && static_cast<size_t>(s->stable_segments) >= s->result.segments.size();
    return words_stable || segments_stable ? h.size() : 0;
}

// Stable point by agreement of the last W hypotheses.
size_t agreement_point(velora_session *s, const std::string &h) {
    const size_t window = s->stream_agreement_window == 0 ? 3 : static_cast<size_t>(s->stream_agreement_window);
    if (window == 1) return h.size();

    std::deque<std::string> &history = s->agreement_history;
    history.push_back(h);
    while (history.size() > window)
        history.pop_front();
    if (history.size() < window) return 0;

    const std::string &oldest = history.front();
    size_t point = oldest.size();
    for (const std::string &q : history) {
        const size_t i = common_prefix(oldest, q);
        if (i >= oldest.size()) {
            point = std::min(point, oldest.size());
        } else if (i > 0) {
            point = std::min(point, back_off_to_char_start(oldest, i));
        } else {
            point = 0;
        }
    }
    if (point >= h.size()) return h.size();
    return point > 0 ? back_off_to_char_start(h, point) : 0;
}

size_t stable_point(velora_session *s, const std::string &h) {
    const Arch *arch = s->model != nullptr ? s->model->arch : nullptr;
    if (s->stream_text_policy != VELORA_TEXT_POLICY_NONE && arch != nullptr &&
        arch->stream_text != StreamTextMethod::agreement)
        return family_reported_point(s, h);
    forget_join(s);
    if (s->stream_text_policy == VELORA_TEXT_POLICY_NONE) return 0;
    return agreement_point(s, h);
}

// A position in H capped at |H| and moved to a character start when inside H.
size_t clamp_to_char(const std::string &h, size_t pos) {
    if (pos >= h.size()) return h.size();
    return back_off_to_char_start(h, pos);
}

// Whether the committed text is the first bytes of H. It still is when it was last time and lies
// inside what the hook kept; otherwise the two are compared.
bool committed_is_prefix(velora_session *s, const std::string &h) {
    const std::string &c = s->committed_text;
    if (s->stable_memo.committed_prefix && c.size() <= std::min(s->stream_kept_text, h.size())) return true;
    return c.size() <= h.size() && h.compare(0, c.size(), c) == 0;
}

// Sets the tail to H from byte `from` on; true when it changed. A tail that starts where it started
// last time keeps the part that lies inside what the hook kept.
bool set_tail(velora_session *s, const std::string &h, size_t from) {
    velora_session::StableTextMemo &m = s->stable_memo;
    std::string &tail = s->tail_text;
    const size_t kept = std::min(s->stream_kept_text, h.size());
    const size_t keep = m.tail_known && m.tail_from == from && kept > from ? std::min(kept - from, tail.size()) : 0;
    const bool changed =
        tail.size() != h.size() - from || tail.compare(keep, std::string::npos, h, from + keep, std::string::npos) != 0;
    if (changed) {
        tail.resize(keep);
        tail.append(h, from + keep, std::string::npos);
    }
    m.tail_from = from;
    m.tail_known = true;
    return changed;
}

bool clear_tail(velora_session *s) {
    const bool changed = !s->tail_text.empty();
    s->tail_text.clear();
    s->stable_memo.tail_known = false;
    return changed;
}

} // namespace

int stream_stable_prefix_impl_for_arch(const char *arch_name) {
    const Arch *arch = find_arch(arch_name);
    return arch == nullptr ? 0 : static_cast<int>(arch->stream_text);
}

size_t back_off_to_char_start(const std::string &text, size_t pos) {
    pos = std::min(pos, text.size());
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
    return pos;
}

bool note_hypothesis(velora_session *s) {
    const std::string &h = s->result.full_text;
    std::string &before = s->stable_memo.hypothesis;
    const size_t keep = std::min({s->stream_kept_text, before.size(), h.size()});
    const bool changed = before.size() != h.size() || before.compare(keep, std::string::npos, h, keep) != 0;
    if (changed) {
        before.resize(keep);
        before.append(h, keep, std::string::npos);
    }
    return changed;
}

StreamTextChange apply_stream_text_policy(velora_session *s, bool final) {
    const std::string &h = s->result.full_text;
    velora_session::StableTextMemo &memo = s->stable_memo;
    StreamTextChange change;

    if (!s->result.result_valid) {
        change.tail_changed = clear_tail(s);
        memo.committed_prefix = false;
    } else if (!final) {
        const size_t point = stable_point(s, h);
        const size_t c = clamp_to_char(h, s->stable_len);
        const size_t p = clamp_to_char(h, point);
        const bool prefix = committed_is_prefix(s, h);
        if (p > c && s->committed_text.size() == c && prefix) {
            s->committed_text.append(h, c, p - c);
            s->stable_len = p;
            change.committed_changed = true;
        }
        memo.committed_prefix = prefix;
        change.tail_changed = set_tail(s, h, clamp_to_char(h, s->stable_len));
    } else if (s->stream_text_policy != VELORA_TEXT_POLICY_NONE && !s->committed_text.empty()) {
        if (h.size() > s->committed_text.size() && starts_with(h, s->committed_text)) {
            s->committed_text.append(h, s->committed_text.size(), std::string::npos);
            change.committed_changed = true;
        }
        s->stable_len = h.size();
        change.tail_changed = clear_tail(s);
        memo.committed_prefix = false;
    } else {
        change.committed_changed = s->committed_text != h;
        if (change.committed_changed) s->committed_text = h;
        s->stable_len = h.size();
        change.tail_changed = clear_tail(s);
        memo.committed_prefix = false;
    }
    return change;
}

void publish_observable_delta(velora_session *s, velora_stream_update *update, int32_t revision_before,
                              bool text_changed, bool valid_before, bool committed_changed, bool tail_changed) {
    const bool observable = s->result.result_valid != valid_before || text_changed || committed_changed || tail_changed;
    if (observable || (update != nullptr && update->changed)) {
        if (s->stream_revision == revision_before) ++s->stream_revision;
        if (update != nullptr) update->changed = true;
    } else if (update != nullptr) {
        update->changed = s->stream_revision != revision_before;
    }
    if (update == nullptr) return;
    update->revision = s->stream_revision;
    if (update->struct_size > 40) update->committed_changed = committed_changed;
    if (update->struct_size > 41) update->tail_changed = tail_changed;
}

} // namespace velora
