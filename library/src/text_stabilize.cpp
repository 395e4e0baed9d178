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
size_t prefix_point(const std::string &h, const std::string &j) {
    const size_t i = common_prefix(h, j);
    return i >= h.size() ? h.size() : back_off_to_char_start(h, i);
}

// Stable point from the counts a family reports.
size_t family_reported_point(const velora_session *s, const std::string &h) {
    if (s->stable_tokens >= 1) {
        if (s->result.tokens.empty()) return 0;
        const size_t n = std::min(static_cast<size_t>(s->stable_tokens), s->result.tokens.size());
        std::string joined;
        for (size_t i = 0; i < n; ++i)
            joined += s->result.tokens[i].text;
        if (starts_with(h, joined)) return joined.size();
        if (!joined.empty() && joined[0] == ' ' && (h.empty() || h[0] != ' ')) {
            const std::string trimmed = joined.substr(1);
            if (starts_with(h, trimmed)) return trimmed.size();
            return prefix_point(h, trimmed);
        }
        return prefix_point(h, joined);
    }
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
    if (s->stream_text_policy == VELORA_TEXT_POLICY_NONE) return 0;
    const Arch *arch = s->model != nullptr ? s->model->arch : nullptr;
    if (arch != nullptr && arch->stream_text != StreamTextMethod::agreement) return family_reported_point(s, h);
    return agreement_point(s, h);
}

// A position in H capped at |H| and moved to a character start when inside H.
size_t clamp_to_char(const std::string &h, size_t pos) {
    if (pos >= h.size()) return h.size();
    return back_off_to_char_start(h, pos);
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

StreamTextChange apply_stream_text_policy(velora_session *s, bool final) {
    const std::string committed_before = s->committed_text;
    const std::string tail_before = s->tail_text;
    const std::string &h = s->result.full_text;
    StreamTextChange change;

    if (!s->result.result_valid) {
        s->tail_text.clear();
    } else if (!final) {
        const size_t point = stable_point(s, h);
        const size_t c = clamp_to_char(h, s->stable_len);
        const size_t p = clamp_to_char(h, point);
        if (p > c && s->committed_text.size() == c && h.compare(0, c, s->committed_text) == 0) {
            s->committed_text.append(h, c, p - c);
            s->stable_len = p;
            change.committed_changed = true;
        }
        s->tail_text = h.substr(clamp_to_char(h, s->stable_len));
    } else if (s->stream_text_policy != VELORA_TEXT_POLICY_NONE && !s->committed_text.empty()) {
        if (h.size() > s->committed_text.size() && starts_with(h, s->committed_text)) {
            s->committed_text.append(h, s->committed_text.size(), std::string::npos);
            change.committed_changed = true;
        }
        s->stable_len = h.size();
        s->tail_text.clear();
    } else {
        change.committed_changed = s->committed_text != h;
        s->committed_text = h;
        s->stable_len = h.size();
        s->tail_text.clear();
    }

    if (!change.committed_changed) change.committed_changed = s->committed_text != committed_before;
    change.tail_changed = s->tail_text != tail_before;
    return change;
}

void publish_observable_delta(velora_session *s, velora_stream_update *update, int32_t revision_before,
                              const std::string &text_before, bool valid_before, bool committed_changed,
                              bool tail_changed) {
    const bool observable = s->result.result_valid != valid_before || s->result.full_text != text_before ||
                            committed_changed || tail_changed;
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
