#include "builder/passes/segments/waits.h"

namespace builder {

void ring(bell& b, waking who)
{
    keep_store_before_load();
    if (b.sleepers.load(std::memory_order_seq_cst) != 0) {
        // Release: a sleeper that sees the new count sees the change.
        b.rings.fetch_add(1, std::memory_order_release);
        if (who == waking::all) {
            platform::wake_waiting(b.rings);
        } else {
            platform::wake_one_waiting(b.rings);
        }
    }
}

}  // namespace builder
