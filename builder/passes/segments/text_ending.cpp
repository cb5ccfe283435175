/*
 * Condenses how one segment's read and count went into a single verdict on whether the text ends
 * there, which is later applied to the shared text input and standard input's offset.
 */
#include "builder/passes/segments/text_ending.h"

#include "platform/system.h"
#include "textio/text_input.h"

namespace builder {

text_ending ending_of(std::uint64_t offset, std::size_t size, std::size_t size_read, int error,
                      const text_count& counted)
{
    using cause = text_ending::cause;
    // With offset 1000, 50 bytes read and 10 counted, the text ends at 1011.
    if (counted.size < size_read) {
        // The file offset is to be left just past the Ctrl-Z.
        return {cause::ctrl_z, offset + counted.size + 1, 0};
    }
    // Tested before the short read, as a failure that leaves size_read below size would otherwise
    // pass for a plain end of file and lose its error.
    if (error != 0) {
        return {cause::read_failure, offset + size_read, error};
    }
    if (size_read < size) {
        return {cause::end_of_file, offset + size_read, 0};
    }
    // A segment read in full ends nothing here, even if it is the file's last.
    return {};
}

bool end_text_input_at(const text_ending& ending)
{
    switch (ending.by) {
    case text_ending::cause::none:
        return false;
    case text_ending::cause::read_failure:
        // Standard input is left at the failure, as a stream leaves it.
        textio::text_input.ended = true;
        textio::text_input.error = ending.error;
        // The outcome of moving the offset has its own field, so it cannot overwrite the read's
        // error.
        textio::text_input.offset_error = platform::set_standard_input_offset(ending.offset_after);
        return true;
    case text_ending::cause::ctrl_z:
    case text_ending::cause::end_of_file:
        textio::text_input.ended = true;
        textio::text_input.offset_error = platform::set_standard_input_offset(ending.offset_after);
        return true;
    }
    // Each enumerator returns above, so only a value outside the enum gets here.
    return false;
}

}  // namespace builder
