// The six fault-kind switches of the notifier: which kinds of fault count
// towards a notification. The memory switch covers virtual and physical
// memory faults alike.
#pragma once

namespace tessorim {

struct FaultKindSwitches {
  bool cpu = false;
  bool io = false;
  bool iops = false;
  bool memory = false;
  bool ep = false;
  bool nproc = false;

  // True when at least one kind is switched on.
  bool any() const { return cpu || io || iops || memory || ep || nproc; }

  bool operator==(const FaultKindSwitches&) const = default;
};

}  // namespace tessorim
