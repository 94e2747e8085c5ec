#define PCRE2_CODE_UNIT_WIDTH 8
#include "redaction/redaction.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace redaction {
namespace {

// The engine's own \w, \s and \b do not follow Unicode's definitions, so the rules
// are written with explicit classes:
//   word character: alphabetic, marks, decimal digits, connector punctuation, join controls
//   white space: the White_Space property
#define WORD "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}"
#define SPACE "\\p{White_Space}"

struct Source {
    const char* written;
    const char* engine;
    const char* replacement;
};

constexpr Source kRules[] = {
    {R"((?i)Bearer\s+[\w\-]+\.[\w\-]+\.[\w\-]+)",
     "(?i)Bearer[" SPACE "]+[" WORD "\\-]+\\.[" WORD "\\-]+\\.[" WORD "\\-]+", "Bearer [redacted]"},
    {R"(eyJ[\w\-]+\.[\w\-]+\.[\w\-]+)", "eyJ[" WORD "\\-]+\\.[" WORD "\\-]+\\.[" WORD "\\-]+",
     "[token]"},
    {R"([\w.+\-]+@[\w\-]+\.[\w.\-]+)", "[" WORD ".+\\-]+@[" WORD "\\-]+\\.[" WORD ".\\-]+",
     "[email]"},
    // The key words begin and end with word characters, so \b before them is "no word
    // character behind" and \b after them is "no word character ahead".
    {R"((?i)\b(password|secret|token|api[_\-]?key)\b\s*[:=]\s*\S+)",
     "(?i)(?<![" WORD "])(password|secret|token|api[_\\-]?key)(?![" WORD "])[" SPACE "]*[:=][" SPACE
     "]*[^" SPACE "]+",
     "$1=[redacted]"},
};

#undef WORD
#undef SPACE

std::vector<Rule> compile_rules() {
    std::vector<Rule> rules;
    for (const Source& src : kRules) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(src.engine), PCRE2_ZERO_TERMINATED,
            PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (code == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            tavro::panic(fmt::format("static pattern: {} at offset {}",
                                     reinterpret_cast<const char*>(message), offset));
        }
        pcre2_jit_compile(code,
                          PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
        rules.push_back(Rule{src.written, src.replacement, code});
    }
    return rules;
}

std::string apply_rule(const Rule& rule, const std::string& text) {
    auto* code = static_cast<pcre2_code*>(rule.compiled);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const auto* replacement = reinterpret_cast<PCRE2_SPTR>(rule.replacement.data());
    std::string out(text.size() + 64, '\0');
    for (;;) {
        PCRE2_SIZE out_len = out.size();
        int rc = pcre2_substitute(code, subject, text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                  nullptr, nullptr, replacement, rule.replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc >= 0) {
            out.resize(out_len);
            return out;
        }
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(out_len);  // the length needed
            continue;
        }
        // Matching gave up (resource limits on a pathological line): hide the whole line
        // rather than pass on text that may still hold a secret.
        return "[redacted]";
    }
}

}  // namespace

const std::vector<Rule>& redaction_rules() {
    // Never destroyed: threads may still log while the process exits.
    static const std::vector<Rule>* rules = new std::vector<Rule>(compile_rules());
    return *rules;
}

std::string redact(std::string_view text) {
    std::string current(text);
    for (const Rule& rule : redaction_rules()) current = apply_rule(rule, current);
    return current;
}

}  // namespace redaction
