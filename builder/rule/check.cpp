/*
 * Reports a broken rule on standard error, then aborts; compiled only where QUIPSCAN_CHECKS is
 * set.
 */
#include "builder/rule/check.h"

#if QUIPSCAN_CHECKS
#include <cstdio>
#include <cstdlib>

namespace builder {

void check_failed(const char* rule, const char* file, int line)
{
    std::fprintf(stderr, "quipscan: %s:%d: broken rule: %s\n", file, line, rule);
    std::abort();
}

}  // namespace builder
#endif
