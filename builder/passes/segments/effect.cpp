/*
 * Turns a segment's count into its effect: length and end come from the count, the percent state
 * from a walk back from the end of the text.
 */
#include "builder/passes/segments/effect.h"

#include "textio/text_rules.h"

namespace builder {

segment_effect effect_of_count(const unsigned char* bytes, std::size_t size, const text_count& counted)
{
    const std::size_t text = counted.size;
    segment_effect effect = {text + static_cast<std::uint64_t>(counted.line_feeds_less_crs), text < size, false, false};
    // The trailing run of percent signs, from the end back.
    for (std::size_t i = text; i-- > 0;) {
        // "a%\r%" has a run of two, so odd_run ends false.
        if (bytes[i] == percent_sign) {
            effect.odd_run = !effect.odd_run;
        } else if (textio::fate_of(bytes[i]) != textio::byte_fate::dropped) {
            effect.clears_pending = true;
            break;
        }
    }
    return effect;
}

}  // namespace builder
