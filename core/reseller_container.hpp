// The id of a reseller's reseller-level (zep) container: the reseller's
// uid plus a fixed offset, taken modulo 2^32, and the way back.
#pragma once

#include <cstdint>

namespace tessorim {

// The offsets of the two id layouts (the `use_big_uids` setting picks one).
inline constexpr uint32_t kResellerContainerOffset = 1000000000u;
inline constexpr uint32_t kResellerContainerOffsetBig = 2147483647u;
// The container id of uid 0, which the offset rule would give to uid 0's
// own account otherwise.
inline constexpr uint32_t kRootResellerContainer = 4294967295u;

inline constexpr uint32_t reseller_container_offset(bool use_big_uids) {
  return use_big_uids ? kResellerContainerOffsetBig : kResellerContainerOffset;
}

// 4294967295 for uid 0, else (uid + offset) modulo 2^32.
inline constexpr uint32_t reseller_container_id(uint32_t uid, bool use_big_uids) {
  if (uid == 0) return kRootResellerContainer;
  return uid + reseller_container_offset(use_big_uids);  // unsigned: wraps modulo 2^32
}

// The reseller uid of a container id as stored in the history (signed
// 64-bit): id minus the offset when id is above the offset and is not
// 4294967295, else id itself; the low 32 bits of that.
inline constexpr uint32_t reseller_uid_from_container_id(int64_t id, bool use_big_uids) {
  const int64_t offset = reseller_container_offset(use_big_uids);
  const int64_t uid = id > offset && id != kRootResellerContainer ? id - offset : id;
  return static_cast<uint32_t>(static_cast<uint64_t>(uid));
}

}  // namespace tessorim
