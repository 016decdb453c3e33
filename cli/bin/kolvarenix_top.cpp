// kolvarenix-top: the current resource usage of the accounts, resellers
// and domains the caller may see, as one pretty JSON document.
#include "cli/top/top_main.hpp"

int main(int argc, char** argv) { return tessorim::top::top_main(argc, argv); }
