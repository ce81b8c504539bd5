// The keeper program a Run program runs under (core/proc/program_tree.h):
// the run module carries it and starts it from memory, one per program.
//
// Safety contract: it runs only what its arguments name, from an absolute
// path, with the descriptors it was given (0 to 3); it signals only the
// processes descended from it, as program_tree.h proves them.
#include "core/proc/program_tree.h"

int main(int argc, char** argv) { return quillon::proc::KeeperMain(argc, argv); }
