#include "builder/passes/segments/slot_ring.h"

namespace builder {

namespace {

void publish(segment_slot& slot, published_kind kind)
{
    // Release (sequentially consistent, for ring): whoever sees the kind
    // sees what it stands for.
    slot.published.store(slot_word(slot.segment, kind), std::memory_order_seq_cst);
    ring(slot.changed);
}

}  // namespace

void take_for(segment_slot& slot, std::uint64_t segment)
{
    slot.segment = segment;
    // Relaxed: the values stored after it are released.
    slot.published.store(slot_word(segment, not_available), std::memory_order_relaxed);
}

void publish_effect(segment_slot& slot, const segment_effect& effect)
{
    // Release: with the number stored before, for the seqlock's check.
    slot.effect.store(pack(effect), std::memory_order_release);
    publish(slot, aggregate_available);
}

void publish_state_after(segment_slot& slot, const boundary_state& after)
{
    slot.state_after.store(pack(after), std::memory_order_release);
    publish(slot, prefix_available);
}

slot_reading read_slot(const segment_slot& slot, std::uint64_t segment)
{
    // Acquire (sequentially consistent, for wait_on): the effect or the
    // state after published with this word.
    const std::uint64_t word = slot.published.load(std::memory_order_seq_cst);
    if (segment_of(word) < segment || (segment_of(word) == segment && kind_of(word) == not_available)) {
        return {slot_found::not_available, 0};
    }
    if (segment_of(word) > segment) {
        return {slot_found::reused, 0};
    }
    const bool after_known = kind_of(word) == prefix_available;
    // Acquire: a value stored by a new segment of the slot comes with that
    // segment's number in the word, which the check reads next.
    const std::uint64_t value =
        after_known ? slot.state_after.load(std::memory_order_acquire) : slot.effect.load(std::memory_order_acquire);
    // Relaxed: ordered after the value's acquire load.
    if (segment_of(slot.published.load(std::memory_order_relaxed)) != segment) {
        return {slot_found::reused, 0};
    }
    return {after_known ? slot_found::inclusive_prefix : slot_found::aggregate, value};
}

}  // namespace builder
