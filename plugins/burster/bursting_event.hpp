// One change of a container's overuse state, as the burster records it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessorim {

// Stored as its value: 1 Started, 0 Stopped.
enum class BurstEventType : uint8_t { Stopped = 0, Started = 1 };

// "Started" or "Stopped".
constexpr std::string_view burst_event_type_name(BurstEventType t) {
  return t == BurstEventType::Started ? "Started" : "Stopped";
}

constexpr BurstEventType opposite(BurstEventType t) {
  return t == BurstEventType::Started ? BurstEventType::Stopped : BurstEventType::Started;
}

struct BurstingEvent {
  int64_t timestamp = 0;  // Unix seconds of the tick the change was seen in
  uint32_t zel_id = 0;    // the id the container's state machine keeps
  BurstEventType event_type = BurstEventType::Stopped;

  bool operator==(const BurstingEvent&) const = default;
};

}  // namespace tessorim
