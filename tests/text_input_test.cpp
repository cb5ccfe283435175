// The input translation: CRs dropped, the first Ctrl-Z ends the text,
// whatever the sizes of the reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_system.h"

namespace {

struct translation_case {
    const char* name;
    std::string raw;
    std::string text;
};

// A literal is split after \x1a where a hex digit follows, since the escape would swallow it:
// "\x1acd" is one escape, not three characters. The case with a NUL needs its explicit length, as
// a string made from the bare literal would stop there.
const std::vector<translation_case> translation_cases = {
    {"empty input", "", ""},
    {"lone CR between letters", "A\rB", "AB"},
    {"run of CRs before LF", "\r\r\n", "\n"},
    {"CR LF line ends", "ab\r\ncd\r\n", "ab\ncd\n"},
    {"LF alone kept", "a\nb", "a\nb"},
    {"CR as the last byte", "ab\r", "ab"},
    {"only CRs", "\r\r\r", ""},
    {"Ctrl-Z in the middle",
     std::string("ab\x1a"
                 "cd\r\n",
                 7),
     "ab"},
    {"Ctrl-Z first",
     std::string("\x1a"
                 "abc",
                 4),
     ""},
    {"CR before Ctrl-Z", std::string("a\r\x1a\r\n", 5), "a"},
    {"second Ctrl-Z after the first", std::string("x\x1a\x1ay", 4), "x"},
    {"byte 0xFF and NUL delivered", std::string("\xff\0\xfe", 3), std::string("\xff\0\xfe", 3)},
};

TEST(TextInput, TranslatesWhateverTheReadSizes)
{
    // Small reads part bytes that belong together: by threes, "ab\r\n" comes as "ab\r" and "\n".
    // By ones, a CR fills a whole block, so next_char must refill again without delivering
    // anything.
    const std::vector<std::vector<std::size_t>> splits = {{}, {1}, {2}, {3}, {1, 4}, {5, 1, 2}};
    for (const translation_case& c : translation_cases) {
        for (const auto& split : splits) {
            const fake::translation t = fake::translate({.input = c.raw, .read_sizes = split});
            // Only the first size is shown: {1} and {1, 4} both print 1, the empty list 0.
            EXPECT_EQ(t.text, c.text) << c.name << ", reads of " << (split.empty() ? 0 : split[0]);
            EXPECT_EQ(t.ended_reads, 0U) << c.name << ": read again after the end";
        }
    }
}

TEST(TextInput, ReadsNothingAfterCtrlZ)
{
    // Eight bytes here put the Ctrl-Z at index 8, first in the third block of four; reading on
    // through the x's would take some 250 reads more.
    std::string raw = "cookie\r\n";
    raw += '\x1a';
    raw += std::string(1000, 'x');
    const fake::translation t = fake::translate({.input = raw, .read_sizes = {4}});
    EXPECT_EQ(t.text, "cookie\n");
    EXPECT_EQ(t.reads, 3U);  // "cook", "ie\r\n", then the block with the Ctrl-Z
}

TEST(TextInput, ReadFailureEndsTheText)
{
    // The text ends as at a normal end of data, since next_char returns end_of_input for both;
    // only text_input.error tells them apart.
    const fake::translation t = fake::translate({.input = "ab\r\n", .read_sizes = {3}, .read_error = 5});
    EXPECT_EQ(t.text, "ab\n");
    // A failure sets ended too, so the read is not retried.
    EXPECT_EQ(t.ended_reads, 0U);
}

}  // namespace
