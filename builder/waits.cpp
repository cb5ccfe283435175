#include "builder/waits.h"

#include <atomic>

namespace builder {

void ring(bell& b, waking who)
{
    // The change and this load are sequentially consistent already; the
    // fence keeps them in order where a store-release and a later
    // load-acquire may pass each other all the same, as they do in
    // qemu-user's ARM64 emulation on an x86 host.
    std::atomic_thread_fence(std::memory_order_seq_cst);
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
