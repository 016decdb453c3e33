// kolvarenix-statsnotifier's run: reports or sets one account's
// fault-notification preference and prints one line.
#pragma once

namespace tessorim::statsnotifier {

// The whole program; returns the exit status (0 for a JSON reply, 255 for
// the plain-text refusals, 2 for a usage error).
int statsnotifier_main(int argc, const char* const* argv);

}  // namespace tessorim::statsnotifier
