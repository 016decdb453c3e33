// The crash reporter's process-wide scope as the host identity sees it:
// string tags set by key. The crash-report client implements it.
#pragma once

#include <string>

namespace tessorim {

// A scope whose tags go with every report; setting a tag again replaces it.
class TagScope {
 public:
  virtual ~TagScope() = default;
  virtual void set_tag(std::string key, std::string value) = 0;
};

}  // namespace tessorim
