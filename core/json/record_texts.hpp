// The two texts that name a record in the strict JSON reader's errors.
#pragma once

#include <string_view>

namespace tessorim {

// The struct text (wrong JSON type) and the length text (array form too
// short) of one record.
struct RecordTexts {
  std::string_view struct_text;
  std::string_view length_text;
};

}  // namespace tessorim
