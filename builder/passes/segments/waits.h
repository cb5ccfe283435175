// How the threads of the pass over segments wait for one another. A thread
// that waits for a change looks again for a moment, then sleeps on the bell
// of what it waits for; whoever makes the change rings that bell, and wakes
// the threads waiting for it and no others.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/system.h"

namespace builder {

// Threading: any thread rings a bell after the change it stands for; the
// threads that wait for that change sleep on it. rings counts the
// wake-ups, sleepers the threads about to sleep or asleep.
struct bell {
    std::atomic<std::uint32_t> rings = 0;
    std::atomic<std::uint32_t> sleepers = 0;
};

enum class waking { all, one };

// Between a sequentially consistent store and a later sequentially
// consistent load, which the language keeps in order already: on ARM64 a
// fence as well, as qemu-user's ARM64 emulation on an x86 host lets the
// store-release pass the load-acquire, and the tests run there.
inline void keep_store_before_load()
{
#if defined(__aarch64__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Wakes whoever waits on the bell, or one of them, after a change of what
// they wait for. The change is stored sequentially consistent, as the
// count of sleepers read here and as a sleeper's own count and look:
// either the sleeper sees the change, or this sees the sleeper.
void ring(bell& b, waking who = waking::all);

// How often a wait looks again, a pause apart, before it sleeps: what it
// waits for is mostly a few microseconds away, less than a sleep and a
// wake-up take.
inline constexpr int looks_before_sleeping = 256;
// The waits for a step already under way on another thread look longer:
// a look-back's for the segment before, which is being read and counted,
// and at a turn to dense text a worker's for the writer to give back a
// record page or write out its part. The segments after wait behind them,
// and a wait that sleeps is woken late (their gains in doc/design.md).
inline constexpr int long_looks_before_sleeping = 4096;

inline void pause_a_little()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until ready() holds or stop is set, looking again looks times
// before it sleeps on the bell, counted in looking while it looks if that
// is given; returns whether ready() held. ready() loads what it looks at
// sequentially consistent (see ring).
template <class Ready>
bool wait_on(bell& b, const std::atomic<bool>& stop, Ready ready, std::atomic<unsigned>* looking = nullptr,
             int looks = looks_before_sleeping)
{
    // Sequentially consistent, as the change that a looker then sees.
    if (looking != nullptr) {
        looking->fetch_add(1, std::memory_order_seq_cst);
    }
    bool found = false;
    for (int look = 0; look < looks; ++look) {
        found = ready();
        // Relaxed: it is looked at again before the wait sleeps.
        if (found || stop.load(std::memory_order_relaxed)) {
            break;
        }
        pause_a_little();
    }
    // Sequentially consistent: lowered before the look that comes before
    // sleeping, which sees any change made while this counted as looking.
    if (looking != nullptr) {
        looking->fetch_sub(1, std::memory_order_seq_cst);
    }
    if (found) {
        return true;
    }
    for (;;) {
        b.sleepers.fetch_add(1, std::memory_order_seq_cst);
        // Acquire: a count rung after a change comes with that change.
        const std::uint32_t seen = b.rings.load(std::memory_order_acquire);
        const bool is_ready = ready();
        const bool stopped = stop.load(std::memory_order_seq_cst);
        if (!is_ready && !stopped) {
            platform::wait_while(b.rings, seen);
        }
        // Relaxed: a ring that still counts this sleeper only wakes in vain.
        b.sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (is_ready || stopped) {
            return is_ready;
        }
    }
}

}  // namespace builder
