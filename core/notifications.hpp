// The per-user fault-notification opt-out marker: the regular file
// tessorim_notifications_off in the directory .tessorim of the user's home.
// The preference tool writes it; the notifier honours it.
#pragma once

#include <string_view>

namespace tessorim {

// The marker's directory below the home, and the marker's name in it.
inline constexpr std::string_view kOptOutDirName = ".tessorim";
inline constexpr std::string_view kOptOutFileName = "tessorim_notifications_off";

// True exactly when the marker is a regular file. A symbolic link as the
// marker or as the .tessorim directory, and every failure, count as absent.
bool notifications_disabled_for_home(std::string_view home_dir);

}  // namespace tessorim
