#include "builder/build_index.h"

#include "textio/text_output.h"

namespace builder {

void build_index(int argument_count, text_scanner scan)
{
    using textio::text_stream;
    if (argument_count != 1) {
        textio::put_line(text_stream::standard_error, "Cookies file index maker");
        textio::put_line(text_stream::standard_error, "usage: quipscan   <cookiefile    >hashfile");
        textio::flush_all(1);
    }
    if (textio::refuse_output_into_input()) {
        textio::flush_all(0);  // nothing is read or written: flush_all says why
    }
    textio::decide_standard_output();
    put_record(textio::standard_output_lines(), 0);  // the first cookie, before any input is read
    scan_state state = {0, false};
    scan(state);
    textio::flush_all(0);
}

}  // namespace builder
