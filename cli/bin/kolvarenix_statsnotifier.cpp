// kolvarenix-statsnotifier: reports or sets one account's fault-notification
// preference, as one line of JSON.
#include "cli/statsnotifier/statsnotifier_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::statsnotifier::statsnotifier_main(argc, argv); });
}
