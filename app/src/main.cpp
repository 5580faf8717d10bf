// The launcher's entry point. Everything else lives in the libraries that the
// tests link; main only hands over to them.
#include "lib.h"

int main() { kestrune::lib::run(); }
