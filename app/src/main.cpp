// The launcher's entry point. Everything else lives in the libraries that the
// tests link; main only picks the build constants this executable was linked
// with and hands over to them.
#include "build_constants.h"
#include "lib.h"

int main() { kestrune::lib::run(kestrune::build::CONSTANTS); }
