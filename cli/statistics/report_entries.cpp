#include "cli/statistics/report_entries.hpp"

#include <cmath>
#include <limits>

#include "core/saturating.hpp"

namespace tessorim::statistics {

namespace {

constexpr double kPageBytes = 4096.0;
constexpr double kMegabyte = 1048576.0;

struct Triple {
  double usage = 0, limit = 0, faults = 0;
};

Triple figures_of(const HistoryRow& r, const std::string& column) {
  if (column == "cpu") return {r.aCPU, r.lCPU, r.CPUf};
  if (column == "ep") return {r.aEP, r.lEP, r.EPf};
  if (column == "vmem") return {r.aVMem * kPageBytes, r.lVMem * kPageBytes, r.VMemF};
  if (column == "pmem") return {r.aPMem * kPageBytes, r.lPMem * kPageBytes, r.PMemF};
  if (column == "nproc") return {r.aNproc, r.lNproc, r.NprocF};
  if (column == "io") return {r.aIO, r.lIO, r.IOf};
  if (column == "iops") return {r.aIOPS, r.lIOPS, r.IOPSf};
  return {};
}

bool only_mysql(const std::vector<std::string>& columns) {
  for (const auto& c : columns)
    if (c != "mysql") return false;
  return true;
}

void put_mysql(nlohmann::json& target, const char* member, const nlohmann::json& figure, bool all_mysql) {
  if (target.contains(member)) {
    target[member]["mysql"] = figure;
    return;
  }
  nlohmann::json obj = {{"mysql", figure}};
  if (all_mysql) obj["zel"] = 0.0;
  target[member] = std::move(obj);
}

}  // namespace

nlohmann::json float_figure(double value) {
  if (!std::isfinite(value)) return 0;
  return value;
}

ResourceFigures resource_figures_json(const std::optional<HistoryRow>& row, const std::vector<std::string>& columns) {
  ResourceFigures out;
  for (const auto& c : columns) {
    if (c == "mysql") continue;
    const Triple t = row ? figures_of(*row, c) : Triple{};
    out.usage[c] = {{"zel", float_figure(t.usage)}};
    out.limits[c] = {{"zel", float_figure(t.limit)}};
    out.faults[c] = {{"zel", saturating_i64(t.faults)}};
  }
  return out;
}

nlohmann::json account_entry_json(const ReportRow& row, const EntryContext& ctx, const UserInfo* info, bool reseller,
                                  const std::optional<VexLimitPair>& vex_limits, const ResolvedName& name) {
  const auto& columns = *ctx.columns;
  nlohmann::json entry = nlohmann::json::object();
  if (ctx.series) {
    entry["from"] = row.key;
    entry["to"] = row.key + ctx.step;
  } else if (reseller) {
    entry["id"] = row.key;
    std::string shown = "N/A";
    if (info) {
      if (!info->username.empty()) shown = info->username;
      else if (name) shown = *name;
    }
    entry["name"] = shown;
  } else {
    entry["id"] = row.key;
    const std::optional<std::string> username =
        info && !info->username.empty() ? std::optional<std::string>(info->username) : name;
    entry["username"] = username.value_or("N/A");
    if (info) {
      entry["domain"] = info->domain.empty() ? "N/A" : info->domain;
      entry["reseller"] = info->reseller.empty() ? "N/A" : info->reseller;
    } else {
      std::optional<std::string> domain, owner;
      if (username && ctx.index) {
        domain = user_domain(*ctx.index, *username);
        owner = user_reseller(*ctx.index, *username);
      }
      entry["domain"] = domain.value_or("N/A");
      entry["reseller"] = owner.value_or("N/A");
    }
  }

  ResourceFigures figures = resource_figures_json(row.history_row, columns);
  const bool all_mysql = only_mysql(columns);
  if (ctx.mysql && !reseller) {
    nlohmann::json cpu_usage, io_usage, cpu_limit, io_limit;
    if (row.vex_row) {
      const VexHistoryRow& v = *row.vex_row;
      cpu_usage = float_figure(std::round(v.sum_cpu * 10.0) / 10.0);
      io_usage = saturating_i64((v.sum_read + v.sum_write) * kMegabyte);
      cpu_limit = v.limit_cpu_on_period_end;
      io_limit = saturating_i64(
          (static_cast<double>(v.limit_read_on_period_end) + static_cast<double>(v.limit_write_on_period_end)) *
          kMegabyte);
    } else {
      cpu_usage = 0.0;
      io_usage = 0;
      cpu_limit = vex_limits ? saturating_i64(vex_limits->first) : 0;
      io_limit = vex_limits ? saturating_i64(vex_limits->second) : 0;
    }
    put_mysql(figures.usage, "cpu", cpu_usage, all_mysql);
    put_mysql(figures.usage, "io", io_usage, all_mysql);
    put_mysql(figures.limits, "cpu", cpu_limit, all_mysql);
    put_mysql(figures.limits, "io", io_limit, all_mysql);
  }
  entry["usage"] = std::move(figures.usage);
  entry["limits"] = std::move(figures.limits);
  if (!all_mysql) entry["faults"] = std::move(figures.faults);
  return entry;
}

nlohmann::json domain_entry_json(const HistoryRow& row, const std::vector<std::string>& columns) {
  ResourceFigures figures = resource_figures_json(row, columns);
  return {{"id", row.domain_id.value_or(row.id)},
          {"name", row.domain_name.value_or("N/A")},
          {"usage", std::move(figures.usage)},
          {"limits", std::move(figures.limits)},
          {"faults", std::move(figures.faults)}};
}

}  // namespace tessorim::statistics
