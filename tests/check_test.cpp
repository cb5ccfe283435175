// The program's own rules, checked in the test builds: a caller that breaks
// one ends the run with the rule's words instead of running past it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "builder/rule/check.h"
#include "builder/scanners/block.h"
#include "builder/scanners/table.h"

namespace {

#if QUIPSCAN_CHECKS

TEST(CheckDeathTest, BrokenRuleEndsTheRunWithItsWords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(QUIPSCAN_CHECK(1 + 1 == 3), "broken rule: 1 \\+ 1 == 3");
}

#if QUIPSCAN_HAVE_AVX2
TEST(CheckDeathTest, SegmentLongerThanItsNotesHoldIsRefused)
{
    if (!builder::avx2_runs()) {
        GTEST_SKIP() << "no AVX2 here";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<unsigned char> bytes(builder::max_segment_size + 64, '%');
    const auto notes = std::make_unique<builder::segment_notes>();
    const builder::scanner& avx2 = builder::all_scanners().front();
    ASSERT_STREQ(avx2.name, "avx2");
    EXPECT_DEATH(avx2.count_text(bytes.data(), bytes.size(), *notes), "broken rule: size <= max_segment_size");
}
#endif

#endif

}  // namespace
