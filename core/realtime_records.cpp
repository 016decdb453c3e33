/*
 * Builds the JSON tree of the top file in memory and leaves writing it to the caller.
 * top_entries_to_json walks the entries and their domains, and the usage and limit sets of both
 * levels go through top_metrics_to_json, so they have one shape. Each double ends in figure(),
 * which keeps the null rule in one place.
 */
#include "core/realtime_records.hpp"

#include <cmath>

namespace tessorim {
namespace {

// Non-finite figures are written as null, like every float of the records.
nlohmann::json figure(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::json scalar_to_json(const TopFileScalar& scalar) {
  nlohmann::json out = nlohmann::json::object();
  out["all"] = figure(scalar.all);
  return out;
}

nlohmann::json domain_to_json(const TopFileDomain& domain) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = domain.id;
  if (domain.name) out["name"] = *domain.name;
  out["docroot"] = domain.docroot;
  out["usage"] = top_metrics_to_json(domain.usage);
  out["limit"] = top_metrics_to_json(domain.limit);
  return out;
}

}  // namespace

// cpu and io are nested objects while the other four are bare numbers: a cpu of 12.5 and a NaN
// iops give "cpu":{"all":12.5} and "iops":null.
nlohmann::json top_metrics_to_json(const TopFileMetrics& metrics) {
  nlohmann::json out = nlohmann::json::object();
  out["cpu"] = scalar_to_json(metrics.cpu);
  out["io"] = scalar_to_json(metrics.io);
  out["iops"] = figure(metrics.iops);
  out["ep"] = figure(metrics.ep);
  out["mem"] = figure(metrics.mem);
  out["pno"] = figure(metrics.pno);
  return out;
}

nlohmann::json top_entries_to_json(const std::vector<TopFileEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const TopFileEntry& entry : entries) {
    nlohmann::json item = nlohmann::json::object();
    item["id"] = entry.id;
    item["usage"] = top_metrics_to_json(entry.usage);
    item["limit"] = top_metrics_to_json(entry.limit);
    if (!entry.domains.empty()) {
      nlohmann::json domains = nlohmann::json::array();
      for (const TopFileDomain& domain : entry.domains) domains.push_back(domain_to_json(domain));
      item["domains"] = std::move(domains);
    }
    // Moved, since copying would duplicate the whole tree of the entry.
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tessorim
