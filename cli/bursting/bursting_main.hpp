// The two bursting-history programs: zel-bursting-info shows the bursts
// of a time window, zel-bursting-cleanup trims the event history.
#pragma once

namespace tessorim::bursting {

// The whole of zel-bursting-info; returns the exit status (0, 1, or 2 for
// a command line the parser refuses).
int bursting_info_main(int argc, const char* const* argv);

// The whole of zel-bursting-cleanup; the same statuses.
int bursting_cleanup_main(int argc, const char* const* argv);

}  // namespace tessorim::bursting
