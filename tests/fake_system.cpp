#include "tests/fake_system.h"

#include <algorithm>
#include <cstring>

#include "textio/system.h"
#include "textio/text_input.h"
#include "textio/text_output.h"

namespace fake {

namespace {

struct process_ended {
    int status;
};

const setup* current = nullptr;
result* outcome = nullptr;
std::size_t input_position = 0;

void start(const setup& how, result& r)
{
    current = &how;
    outcome = &r;
    input_position = 0;
    textio::text_input = {nullptr, nullptr, false, 0};
    textio::text_output.mode = textio::buffering::undecided;
    textio::text_output.used = 0;
    textio::text_output.room_until = 0;
    textio::text_output.write_past = 0;
    textio::error_output.used = 0;
}

}  // namespace

result run(int argument_count, const setup& how, builder::text_scanner scan)
{
    result r;
    start(how, r);
    try {
        builder::build_index(argument_count, scan);
    } catch (const process_ended& ended) {
        r.status = ended.status;
    }
    current = nullptr;
    outcome = nullptr;
    return r;
}

translation translate(const setup& how)
{
    result r;
    start(how, r);
    translation t;
    for (int c = textio::next_char(); c != textio::end_of_input; c = textio::next_char()) {
        t.text.push_back(static_cast<char>(c));
    }
    t.reads = r.reads;
    for (int again = 0; again < 3; ++again) {
        if (textio::next_char() != textio::end_of_input) {
            t.text += "<delivered after the end>";
        }
    }
    t.ended_reads = r.reads - t.reads;
    current = nullptr;
    outcome = nullptr;
    return t;
}

std::vector<std::pair<const char*, builder::block_scanner>> block_scanners()
{
    std::vector<std::pair<const char*, builder::block_scanner>> all = {{"portable", builder::scan_block_portable}};
#if QUIPSCAN_HAVE_AVX2
    if (builder::avx2_runs()) {
        all.emplace_back("avx2", builder::scan_block_avx2);
    }
#endif
    return all;
}

bool scan_block_plain(const unsigned char* bytes, std::size_t size, builder::scan_state& state)
{
    return textio::deliver_bytes(bytes, size, [&state](unsigned char c) { builder::take_char(state, c); });
}

std::string scan_records(builder::block_scanner scan_block, const std::string& bytes, builder::scan_state& state,
                         bool& ended)
{
    // Records past a full buffer are written out, to be kept here.
    const setup how;
    result r;
    current = &how;
    outcome = &r;
    textio::text_output.mode = textio::buffering::collected;
    textio::text_output.used = 0;
    textio::text_output.room_until = sizeof textio::text_output.bytes;
    textio::text_output.write_past = textio::output_piece_size;
    ended = scan_block(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), state);
    r.output.append(textio::text_output.bytes, textio::text_output.used);
    textio::text_output.used = 0;
    current = nullptr;
    outcome = nullptr;
    return r.output;
}

}  // namespace fake

namespace textio {

read_result read_standard_input(unsigned char* buffer, std::size_t size)
{
    using namespace fake;
    ++outcome->reads;
    outcome->trace.push_back('r');
    const std::size_t left = current->input.size() - input_position;
    if (left == 0) {
        return current->read_error != 0 ? read_result{-1, current->read_error} : read_result{0, 0};
    }
    std::size_t count = std::min(size, left);
    if (!current->read_sizes.empty()) {
        const std::size_t wanted = current->read_sizes[(outcome->reads - 1) % current->read_sizes.size()];
        count = std::min(count, std::max<std::size_t>(wanted, 1));
    }
    std::memcpy(buffer, current->input.data() + input_position, count);
    input_position += count;
    return {static_cast<long>(count), 0};
}

int write_stream(text_stream stream, const char* bytes, std::size_t size)
{
    using namespace fake;
    if (stream == text_stream::standard_error) {
        outcome->error.append(bytes, size);
        return 0;
    }
    outcome->output_writes.push_back(size);
    outcome->trace.push_back('w');
    if (current->write_error != 0) {
        return current->write_error;
    }
    outcome->output.append(bytes, size);
    return 0;
}

bool is_terminal(text_stream stream)
{
    return stream == text_stream::standard_output && fake::current->terminal;
}

const char* error_text(int error)
{
    return std::strerror(error);
}

void end_process(int status)
{
    throw fake::process_ended{status};
}

}  // namespace textio
