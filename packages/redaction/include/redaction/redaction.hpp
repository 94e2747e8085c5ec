#pragma once
// Removes secrets and personal data from log text: bearer tokens, bare signed
// tokens, e-mail addresses, and password/secret/token/API-key assignments.
// Pure and thread-safe; the rules are compiled once per process.

#include <string>
#include <string_view>
#include <vector>

namespace redaction {

struct Rule {
    std::string pattern;       // the rule as written, before Unicode classes are spelled out
    std::string replacement;   // "$1" is the first capture group, the rest is literal
    void* compiled = nullptr;  // the engine's compiled pattern
};

// The four rules in the order they apply; compiled on the first call only.
const std::vector<Rule>& redaction_rules();

// Applies every rule in order, each to the output of the one before, replacing all
// non-overlapping matches left to right.
std::string redact(std::string_view text);

}  // namespace redaction
