// The seam between the tick loop's failure reporting and the crash-report
// client: a temporary scope with extra tags and a fingerprint around the
// ERROR event that becomes the report.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessorim {

// A crash-report tag: (name, value).
using ReportTag = std::pair<std::string, std::string>;

class ReportScope {
 public:
  virtual ~ReportScope() = default;

  // True when the crash-report client is active (it has an endpoint and
  // sends reports). An inactive client opens no scopes.
  virtual bool active() const = 0;

  // Runs fn inside a temporary scope that adds the tags and, when the
  // fingerprint is not empty, replaces the report's fingerprint; the outer
  // scope is restored afterwards. Scopes nest.
  virtual void with_scope(const std::vector<ReportTag>& tags, const std::vector<std::string>& fingerprint,
                          const std::function<void()>& fn) = 0;
};

// The scope of an inactive client: no tags, no fingerprint, just fn.
class InactiveReportScope : public ReportScope {
 public:
  bool active() const override { return false; }
  void with_scope(const std::vector<ReportTag>&, const std::vector<std::string>&,
                  const std::function<void()>& fn) override {
    fn();
  }
};

}  // namespace tessorim
