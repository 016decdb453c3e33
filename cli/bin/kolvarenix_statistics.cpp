// kolvarenix-statistics: the historical resource usage of accounts,
// resellers and domains, as one line of JSON.
#include "cli/statistics/statistics_main.hpp"

int main(int argc, char** argv) { return tessorim::statistics::statistics_main(argc, argv); }
