// The seam between failure reporting (the tick loop's, and a few plugins'
// own ERROR events) and the crash-report client: a temporary scope with
// extra tags and a fingerprint around the ERROR event that becomes the
// report.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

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

  // Sends one report of the record (its fields become the report's
  // extras) inside the current scope. Does nothing when inactive.
  virtual void capture(const LogRecord& record) { (void)record; }
};

// Emits a log event inside a crash-report scope carrying extra tags; plugins
// take one so that a reported ERROR event names the feature it concerns.
using TaggedEmitter =
    std::function<void(const std::vector<ReportTag>& tags, const std::function<void()>& emit)>;

// The emitter of a scope: tags the event when the scope is active, emits it
// plainly when it is not or when there is no scope.
inline TaggedEmitter tagged_emitter(ReportScope* scope) {
  return [scope](const std::vector<ReportTag>& tags, const std::function<void()>& emit) {
    if (scope != nullptr && scope->active())
      scope->with_scope(tags, {}, emit);
    else
      emit();
  };
}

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
