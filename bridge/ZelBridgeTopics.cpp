/*
 * Turns names into single MQTT topic levels and back, and builds the topics of plain JSON mode
 * from them. EscapeLevel and UnescapeLevel share NeedsEscape, so a change to its character set
 * alters both directions together. TopicLayout escapes the controller once into its base, and each
 * further name as a topic is built. Roots are not escaped: ValidRoot refuses those that would give
 * a wildcard or an empty level.
 */
#include "bridge/ZelBridgeTopics.h"

namespace zel::bridge {
namespace {

bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '%' || c == '/' || c == '+' || c == '#' || c == '$';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is never produced, so never accepted: one level per name
}

}  // namespace

std::string EscapeLevel(std::string_view name) {
    if (name.empty()) return "%";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (!NeedsEscape(c)) {
            out += ch;
            continue;
        }
        // Two upper-case digits per byte: '/' is 0x2F, so "a/b" becomes "a%2Fb". Bytes from 0x80
        // up go through as they are, which keeps UTF-8 names intact.
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::optional<std::string> UnescapeLevel(std::string_view level) {
    if (level == "%") return std::string();
    if (level.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < level.size(); ++i) {
        const char c = level[i];
        // Only what the escaping produces, so that every name has exactly one level.
        if (c != '%' && NeedsEscape(static_cast<unsigned char>(c))) return std::nullopt;
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must exist before they are read: in "a%2" i is 1 and the size 3, so 1 + 2 >=
        // 3 refuses the level.
        if (i + 2 >= level.size()) return std::nullopt;
        const int hi = HexDigit(level[i + 1]), lo = HexDigit(level[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
        // Only what the escaping produces, so that every name has exactly one level.
        if (!NeedsEscape(decoded)) return std::nullopt;
        out += static_cast<char>(decoded);
        i += 2;
    }
    return out;
}

TopicLayout::TopicLayout(std::string root, std::string_view controller)
    : base_(std::move(root) + "/" + EscapeLevel(controller) + "/") {}

std::string TopicLayout::Under(std::string_view kind, std::string_view name) const {
    std::string topic = base_;
    topic += kind;
    topic += EscapeLevel(name);
    return topic;
}

std::optional<std::string> TopicLayout::WrittenLevel(std::string_view topic) const {
    const std::string prefix = base_ + "write/";
    if (!topic.starts_with(prefix)) return std::nullopt;
    // The rest may be empty or hold another '/'; nothing is checked here, and UnescapeLevel
    // refuses both.
    return std::string(topic.substr(prefix.size()));
}

std::string TopicLayout::BridgeState(std::string_view root, std::string_view node) {
    return std::string(root) + "/$bridge/" + EscapeLevel(node);
}

// why is written without a null check, so it must point to a string.
bool ValidRoot(std::string_view root, std::string* why) {
    if (root.empty()) {
        *why = "the topic root is empty";
        return false;
    }
    if (root.find_first_of("+#") != std::string_view::npos) {
        *why = "the topic root '" + std::string(root) + "' has a wildcard";
        return false;
    }
    if (root.front() == '/' || root.back() == '/' || root.find("//") != std::string_view::npos) {
        *why = "the topic root '" + std::string(root) + "' has an empty level";
        return false;
    }
    return true;
}

}  // namespace zel::bridge
