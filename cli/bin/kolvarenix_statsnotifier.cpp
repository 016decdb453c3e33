// kolvarenix-statsnotifier: reports or sets one account's fault-notification
// preference, as one line of JSON.
#include "cli/statsnotifier/statsnotifier_main.hpp"

int main(int argc, char** argv) { return tessorim::statsnotifier::statsnotifier_main(argc, argv); }
