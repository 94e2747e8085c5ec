/*
 * Checks redact() against a table of inputs with exact expected outputs, then checks the rule list
 * behind it. Each table row passes through the whole chain of rules, so it also covers how one
 * rule's output looks to the next. The remaining tests pin the order of the rules, their single
 * shared instance and calls from several threads at once.
 */
#include "redaction/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Case {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    std::string input;
    // Equal to the input where the text must pass through untouched.
    std::string expected;
};

class Redact : public ::testing::TestWithParam<Case> {};

// A row can meet several rules: "token=eyJa.b.c" first becomes "token=[token]", then the
// assignment rule turns that into "token=[redacted]".
TEST_P(Redact, Applies) {
    const Case& c = GetParam();
    EXPECT_EQ(redaction::redact(c.input), c.expected) << c.input;
}

// Some literals are split after a hex escape because the escape takes in every hex digit that
// follows: "\xAA" directly before "en" would swallow the "e". Bearer and bare tokens match exactly
// three parts, so a fourth one, ".d", is left over. The e-mail rule's last part may contain dots,
// so it also takes the full stop ending a sentence.
const Case kCases[] = {
    {"empty", "", ""},
    {"no_match", "joined room 5 after 120 ms", "joined room 5 after 120 ms"},
    // bearer tokens
    {"bearer_header", "Authorization: Bearer abc.def-1.gh_i sent",
     "Authorization: Bearer [redacted] sent"},
    {"bearer_lower", "authorization: bearer a.b.c", "authorization: Bearer [redacted]"},
    {"bearer_upper_tab", "BEARER\ta.b.c end", "Bearer [redacted] end"},
    {"bearer_no_dots", "Bearer abcdef", "Bearer abcdef"},
    {"bearer_eyj_value", "Bearer eyJhbGci.eyJzdWIi.c2ln", "Bearer [redacted]"},
    {"bearer_four_parts", "Bearer a.b.c.d", "Bearer [redacted].d"},
    // bare tokens
    {"jwt", "got eyJhbGciOi.eyJzdWIiOiIx.SflKxw done", "got [token] done"},
    {"jwt_four_parts", "eyJa.b.c.d", "[token].d"},
    {"jwt_two_parts", "eyJa.b", "eyJa.b"},
    // e-mail
    {"email_sentence_end", "sent to ada.lovelace+x@example.co.uk.", "sent to [email]"},
    {"email_no_domain_dot", "user@localhost stays", "user@localhost stays"},
    {"email_hyphen_domain", "a_b@mail-host.org ok", "[email] ok"},
    // assignments
    {"password_colon", "Password: hunter2 and more words", "Password=[redacted] and more words"},
    {"api_key_hyphen_spaces", "Api-Key = k-123 next", "Api-Key=[redacted] next"},
    {"api_key_underscore", "api_key=xyz", "api_key=[redacted]"},
    {"apikey_joined", "APIKEY:xyz", "APIKEY=[redacted]"},
    {"token_with_jwt", "token=eyJa.b.c", "token=[redacted]"},
    {"secret_value_email", "secret: bob@example.com", "secret=[redacted]"},
    {"password_value_email", "password=ann@example.org tail", "password=[redacted] tail"},
    {"underscore_before_key", "my_password=abc", "my_password=abc"},
    {"letter_before_key", "xtoken=abc", "xtoken=abc"},
    {"hyphen_before_key", "X-Token: abc", "X-Token=[redacted]"},
    {"dot_before_key", "cfg.secret=abc", "cfg.secret=[redacted]"},
    {"key_glued_after", "tokens=abc", "tokens=abc"},
    {"no_value_end", "password:", "password:"},
    {"no_value_space", "password =   ", "password =   "},
    {"two_assignments", "token=a secret=b", "token=[redacted] secret=[redacted]"},
    // Unicode semantics
    {"unicode_word_in_email", "écrire à zoë@exämple.fr", "écrire à [email]"},
    {"unicode_letter_blocks_boundary", "étoken=abc", "étoken=abc"},
    {"combining_mark_blocks_boundary", "e\xCC\x81token=abc", "e\xCC\x81token=abc"},
    {"digit_blocks_boundary", "\xD9\xA3token=abc",
     "\xD9\xA3token=abc"},  // ARABIC-INDIC DIGIT THREE
    {"nbsp_is_white_space", "password:\xC2\xA0hunter2", "password=[redacted]"},
    {"ideographic_space_ends_value", "token=abc\xE3\x80\x80rest",
     "token=[redacted]\xE3\x80\x80rest"},
    {"kelvin_sign_folds_to_k",
     "to\xE2\x84\xAA"
     "en=abc",
     "to\xE2\x84\xAA"
     "en=[redacted]"},
    {"long_s_folds_to_s",
     "\xC5\xBF"
     "ecret=abc",
     "\xC5\xBF"
     "ecret=[redacted]"},
    {"zwj_is_word_char",
     "a\xE2\x80\x8D"
     "b@c.de",
     "[email]"},
    {"cyrillic_bearer_value", "Bearer ключ.два.три", "Bearer [redacted]"},
    {"invalid_utf8_kept", "bad \xFF byte token=x", "bad \xFF byte token=[redacted]"},
};

INSTANTIATE_TEST_SUITE_P(Rules, Redact, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RedactionRules, FourRulesInOrderCompiledOnce) {
    const auto& rules = redaction::redaction_rules();
    ASSERT_EQ(rules.size(), 4u);
    // Bearer has to come before the bare token rule. Otherwise "Bearer eyJa.b.c" would turn into
    // "Bearer [token]", which has no dots left for the bearer rule to match.
    EXPECT_EQ(rules[0].replacement, "Bearer [redacted]");
    EXPECT_EQ(rules[1].replacement, "[token]");
    EXPECT_EQ(rules[2].replacement, "[email]");
    EXPECT_EQ(rules[3].replacement, "$1=[redacted]");
    // The same address on a second call shows that the list is kept, not built again.
    EXPECT_EQ(&rules, &redaction::redaction_rules());
}

TEST(RedactionRules, ConcurrentFirstUseIsSafe) {
    std::vector<std::thread> threads;
    std::vector<std::string> out(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&, i] { out[i] = redaction::redact("Bearer a.b.c and x@y.io"); });
    }
    // Joining first makes every result visible to this thread before it is read.
    for (auto& t : threads) t.join();
    for (const auto& s : out) EXPECT_EQ(s, "Bearer [redacted] and [email]");
}

}  // namespace
