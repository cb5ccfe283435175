// Standard output written on a thread of its own while a pass over
// segments runs. The writer, the thread that collects the records, hands
// each full piece to it and goes on filling a second buffer, so that it
// waits for a write only where it fills that one too first. Written where
// it was filled, the 1 GiB file's hash file took the writer 9 ms of the
// run's 18 in the system's writes, while the segments waited for it
// (doc/design.md).
//
// The hand-off, one piece at a time, in the word turn:
//
// | turn          | the buffer handed is                | set by                                 |
// | ------------- | ----------------------------------- | -------------------------------------- |
// | writer_fills  | written, or none is handed          | the writing thread, once it is written |
// | piece_handed  | the writing thread's, to write out  | the writer (hand_over_piece)           |
// | stopping      | none: the thread ends               | the writer (stop_writing_behind)       |
//
// Each is stored with a ring of the one bell; the writer waits only while
// a piece is handed, the writing thread only while none is, so that the
// bell has one sleeper at the most.
#pragma once

namespace builder {

// Starts the writing thread, once standard output is collected; false, and
// the pieces written where they are filled, when the thread or the second
// buffer (taken once, and kept for the process) cannot be had. Threading:
// the main thread's, one run at a time, as the writer.
bool start_writing_behind();

// Whether a piece handed over has failed to be written: the run is to
// end, as when standard output fails where it is filled. Threading: the
// writer's, while the thread runs.
bool writing_behind_failed();

// Waits until the piece handed over is written, notes its failure as
// standard output's, and ends the thread: the pieces are written where they
// are filled again.
void stop_writing_behind();

}  // namespace builder
