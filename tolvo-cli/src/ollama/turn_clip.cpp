#include "ollama/turn_clip.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <deque>

#include "text.hpp"

namespace tolvo::ollama_turn {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

/// Characters of valid UTF-8: every byte that does not continue a sequence starts one.
std::uint64_t chars_of(std::string_view s) {
    std::uint64_t n = 0;
    for (const char c : s) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

/// The byte length of the first `n` characters of valid UTF-8 `s`.
std::size_t bytes_of_first(std::string_view s, std::uint64_t n) {
    std::size_t at = 0;
    for (std::uint64_t seen = 0; at < s.size(); ++at) {
        if (!is_continuation(static_cast<unsigned char>(s[at])) && seen++ == n) break;
    }
    return at;
}

/// The byte offset where the last `n` characters of valid UTF-8 `s` begin.
std::size_t start_of_last(std::string_view s, std::uint64_t n) {
    std::size_t at = s.size();
    for (std::uint64_t seen = 0; at > 0 && seen < n;) {
        --at;
        if (!is_continuation(static_cast<unsigned char>(s[at]))) ++seen;
    }
    return at;
}

/// The number of bytes at the end of `bytes` that start a multi-byte sequence the next piece
/// may complete; 0 when the end is a sequence boundary. A byte that starts a sequence never
/// continues an earlier one, so a decoding of the whole also begins a sequence there.
std::size_t unfinished_tail(std::string_view bytes) {
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t i = bytes.size(); i > from;) {
        --i;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (is_continuation(b)) continue;
        std::size_t need = 0;
        if (b >= 0xC2 && b <= 0xDF) need = 2;
        else if (b >= 0xE0 && b <= 0xEF) need = 3;
        else if (b >= 0xF0 && b <= 0xF4) need = 4;
        return need != 0 && i + need > bytes.size() ? bytes.size() - i : 0;
    }
    return 0;
}

}  // namespace

KeptText KeptText::of(std::string_view text) {
    KeptText k;
    k.append(text);
    return k;
}

void KeptText::append(std::string_view text) {
    if (text.empty()) return;
    const std::uint64_t chars = chars_of(text);
    size_ += chars;
    if (!visible_) visible_ = !text::is_blank(text);
    if (head_chars_ < kClipAbove) {
        const std::uint64_t take = std::min<std::uint64_t>(kClipAbove - head_chars_, chars);
        head_.append(text.substr(0, bytes_of_first(text, take)));
        head_chars_ += take;
    }
    // The tail keeps at least the last kClipAbove characters and is cut back only once it
    // holds twice that, so each byte is moved a bounded number of times.
    if (chars >= kClipAbove) {
        tail_.assign(text.substr(start_of_last(text, kClipAbove)));
        tail_chars_ = kClipAbove;
        return;
    }
    tail_.append(text);
    tail_chars_ += chars;
    if (tail_chars_ > 2 * kClipAbove) {
        tail_.erase(0, start_of_last(tail_, kClipAbove));
        tail_chars_ = kClipAbove;
    }
}

std::string_view KeptText::first(std::size_t n) const {
    const std::string_view h(head_);
    return h.substr(0, bytes_of_first(h, n));
}

std::string_view KeptText::last(std::size_t n) const {
    const std::string_view t(tail_);
    return t.substr(start_of_last(t, n));
}

void KeptOutput::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    std::string joined;
    if (!carry_.empty()) {
        joined = std::move(carry_);
        joined.append(bytes);
        bytes = joined;
    }
    const std::size_t keep = unfinished_tail(bytes);
    const std::string_view whole = bytes.substr(0, bytes.size() - keep);
    // Most output is valid: it is taken as it is, without a decoded copy.
    if (text::is_utf8(whole)) text_.append(whole);
    else text_.append(text::lossy(whole));
    carry_.assign(bytes.substr(bytes.size() - keep));
}

KeptText KeptOutput::finish() {
    text_.append(text::lossy(carry_));
    carry_.clear();
    return std::move(text_);
}

std::string clip_parts(const std::vector<const KeptText*>& parts) {
    std::uint64_t total = 0;
    for (const KeptText* p : parts) total += p->size();
    std::string out;
    if (total <= kClipAbove) {
        // Every part is shorter than the clip limit, so each is kept whole.
        for (const KeptText* p : parts) out.append(p->first(kClipAbove));
        return out;
    }
    std::uint64_t need = kClipHead;
    for (auto it = parts.begin(); it != parts.end() && need > 0; ++it) {
        const std::uint64_t take = std::min(need, (*it)->size());
        out.append((*it)->first(take));
        need -= take;
    }
    out += fmt::format("\n… {} characters cut …\n", total - kClipAbove);
    std::deque<std::string_view> end;
    need = kClipTail;
    for (auto it = parts.rbegin(); it != parts.rend() && need > 0; ++it) {
        const std::uint64_t take = std::min(need, (*it)->size());
        end.push_front((*it)->last(take));
        need -= take;
    }
    for (std::string_view piece : end) out.append(piece);
    return out;
}

std::string clip_output(std::string_view text) {
    const KeptText whole = KeptText::of(text);
    return clip_parts({&whole});
}

}  // namespace tolvo::ollama_turn
