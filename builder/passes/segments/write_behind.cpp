#include "builder/passes/segments/write_behind.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "builder/passes/segments/waits.h"
#include "platform/system.h"
#include "textio/text_output.h"

namespace builder {

namespace {

enum turn_kind : std::uint32_t { writer_fills, piece_handed, stopping };

struct writing_behind {
    // Stored by whoever the table in write_behind.h says, each store
    // followed by a ring of changed; sequentially consistent, as the waits
    // look at it (ring). What the turn hands over comes with it.
    std::atomic<std::uint32_t> turn = writer_fills;
    bell changed;
    // Never set: the waits on the bell end only when what they wait for holds.
    std::atomic<bool> never = false;
    // Set by the writer before it hands the piece over, read by the writing
    // thread after.
    const char* piece = nullptr;
    std::size_t size = 0;
    // The error of the piece's write, or 0: stored by the writing thread
    // before it gives the turn back, read by the writer after the turn, and
    // after each segment it writes out (writing_behind_failed). Relaxed:
    // the turn orders it; the early look only ends the run sooner.
    std::atomic<int> error = 0;
    // The writer's: the buffer that is not standard output's now, of its
    // capacity.
    char* spare = nullptr;
    platform::thread_id thread;
};

writing_behind behind;

std::uint32_t turn_now()
{
    return behind.turn.load(std::memory_order_seq_cst);
}

void give_turn(turn_kind turn)
{
    behind.turn.store(turn, std::memory_order_seq_cst);
    ring(behind.changed);
}

// The writing thread: what it waits for, a piece, is mostly being filled
// already, so it looks long before it sleeps.
void write_pieces(void* /*unused*/)
{
    for (;;) {
        wait_on(
            behind.changed, behind.never, [] { return turn_now() != writer_fills; }, nullptr,
            long_looks_before_sleeping);
        if (turn_now() == stopping) {
            return;
        }
        behind.error.store(platform::write_stream(textio::text_stream::standard_output, behind.piece, behind.size),
                           std::memory_order_relaxed);
        give_turn(writer_fills);
    }
}

// The writer, until the piece handed before is written.
void wait_for_writer_turn()
{
    wait_on(
        behind.changed, behind.never, [] { return turn_now() == writer_fills; }, nullptr, long_looks_before_sleeping);
}

// Standard output's piece taker (textio::hand_pieces_to).
int hand_over_piece(char* piece, std::size_t size, char*& next)
{
    wait_for_writer_turn();
    const int error = behind.error.load(std::memory_order_relaxed);
    if (error != 0) {
        return error;
    }
    behind.piece = piece;
    behind.size = size;
    next = behind.spare;
    behind.spare = piece;
    give_turn(piece_handed);
    return 0;
}

}  // namespace

bool start_writing_behind()
{
    if (!textio::output_collected()) {
        return false;
    }
    if (behind.spare == nullptr) {
        behind.spare = static_cast<char*>(platform::take_memory(textio::text_output.capacity));
        if (behind.spare == nullptr) {
            return false;
        }
    }
    behind.turn.store(writer_fills, std::memory_order_relaxed);  // the thread's start orders it
    behind.error.store(0, std::memory_order_relaxed);
    if (!platform::start_thread(write_pieces, nullptr, behind.thread)) {
        return false;
    }
    textio::hand_pieces_to(hand_over_piece);
    return true;
}

bool writing_behind_failed()
{
    return behind.error.load(std::memory_order_relaxed) != 0;
}

void stop_writing_behind()
{
    wait_for_writer_turn();
    textio::hand_pieces_to(nullptr);
    const int error = behind.error.load(std::memory_order_relaxed);
    if (error != 0) {
        textio::note_output_error(error);
    }
    give_turn(stopping);
    platform::join_thread(behind.thread);
}

}  // namespace builder
