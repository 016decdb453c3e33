// zel-bursting-cleanup: trims the limit burster's event history.
#include "cli/bursting/bursting_tools_main.hpp"

int main(int argc, char** argv) { return tessorim::bursting::bursting_cleanup_main(argc, argv); }
