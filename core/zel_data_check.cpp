// Compiles the record headers on their own so a missing include shows.
#include "core/helper_replies.hpp"
#include "core/realtime_records.hpp"
#include "core/records.hpp"
#include "core/zel_data.hpp"
