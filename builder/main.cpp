/*
 * Hands the argument count to build_index, which ends the program itself.
 */
#include "builder/build_index.h"

int main(int argc, char**)
{
    builder::build_index(argc);
}
