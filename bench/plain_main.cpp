// quipscan with the plain one-character-at-a-time pass, for comparison.
#include "builder/build_index.h"
#include "builder/rule/plain_pass.h"

int main(int argc, char**)
{
    builder::build_index(argc, builder::scan_text_plain);
}
