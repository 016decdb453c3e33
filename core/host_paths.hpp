// Every fixed path of the host that the system reads or writes, and the
// one function through which each of them is resolved.
//
// In a build configured with TESSORIM_SIMULATED_HOST (tests and the demo)
// host_path() places the path under $TESSORIM_ROOT when that variable is
// set; in a default build the lookup is compiled out and the path is used
// as it stands, so a production program never takes a path from its
// environment. /proc/self/... and /proc/<pid>/... always stay the real ones.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessorim::paths {

// Settings.
inline constexpr std::string_view kSettingsFile = "/etc/sysconfig/tessorim2";
inline constexpr std::string_view kSettingsReadonly = "/etc/sysconfig/tessorim2.readonly";
inline constexpr std::string_view kSettingsLock = "/etc/sysconfig/tessorim2.lock";
inline constexpr std::string_view kPluginConfigDir = "/etc/sysconfig/tessorim.config";
inline constexpr std::string_view kLoginDefs = "/etc/login.defs";
inline constexpr std::string_view kOsRelease = "/etc/os-release";
inline constexpr std::string_view kRedhatRelease = "/etc/redhat-release";
inline constexpr std::string_view kSystemId = "/etc/sysconfig/rhn/systemid";
inline constexpr std::string_view kContainerDir = "/etc/container";
// The per-domain container registry: one entry per per-domain container id.
inline constexpr std::string_view kZedIdsDir = "/etc/container/zed_ids";
// The database vexator's settings; the tools only test that one exists.
inline constexpr std::string_view kVexatorConfig = "/etc/container/mysql-vexator.xml";
inline constexpr std::string_view kVexatorRunConfig = "/var/run/mysql-vexator-config.xml";
// The burster's settings file: fixed, the plugin settings directory
// variable does not move it.
inline constexpr std::string_view kBursterSettings = "/etc/sysconfig/tessorim.config/ZelLimitsBurster.cfg";
// Present while limit bursting may run on this host (placed from outside).
inline constexpr std::string_view kBurstableFlag = "/opt/kolvarenix/flags/enabled-flags.d/burstable-limits.flag";

// Kernel.
inline constexpr std::string_view kProcZelDir = "/proc/zel";
inline constexpr std::string_view kProcZelList = "/proc/zel/list";
inline constexpr std::string_view kProcZelResellers = "/proc/zel/resellers";
inline constexpr std::string_view kProcStat = "/proc/stat";
inline constexpr std::string_view kProcCpuinfo = "/proc/cpuinfo";
// The kernel's socket tables of this process's network namespace (never
// simulated: they name real sockets).
inline constexpr std::string_view kProcSelfNetTcp = "/proc/self/net/tcp";
inline constexpr std::string_view kProcSelfNetTcp6 = "/proc/self/net/tcp6";

// Data the daemon writes.
inline constexpr std::string_view kVarZel = "/var/zel";
inline constexpr std::string_view kSqliteDb = "/var/zel/tessorim2.db";
inline constexpr std::string_view kRebootLock = "/var/zel/tessorim.lock";
inline constexpr std::string_view kTopFile = "/var/zel/kolvarenix_top.json";
inline constexpr std::string_view kVexmonFile = "/var/zel/kolvarenix_vexmon.json";
inline constexpr std::string_view kVexatorTs = "/var/zel/vexator.ts";
inline constexpr std::string_view kInfoFile = "/var/zel/info";
inline constexpr std::string_view kQmFile = "/var/zel/qm_zel.json";
inline constexpr std::string_view kSnapshotsDir = "/var/zel/snapshots";
inline constexpr std::string_view kDbVexatorDir = "/var/zel/dbvexator";
inline constexpr std::string_view kNotifierLastTs = "/var/zel/statsnotifier_last.ts";
inline constexpr std::string_view kNotifierTimestamps = "/var/zel/statsnotifier_timestamps.json";
inline constexpr std::string_view kPidFile = "/var/run/tessorim.pid";
inline constexpr std::string_view kNormalLimits = "/var/run/kolvarenix/effective-normal-limits";
inline constexpr std::string_view kDaemonLog = "/var/log/tessorim3.log";
inline constexpr std::string_view kBurstwatcherLog = "/var/log/tessorim3-burstwatcher.log";
inline constexpr std::string_view kDevShm = "/dev/shm";

// Installed files and helper programs.
inline constexpr std::string_view kShareDir = "/usr/share/tessorim3";
inline constexpr std::string_view kPackageVersion = "/usr/share/tessorim3/VERSION";
inline constexpr std::string_view kScriptsDir = "/usr/share/tessorim3/scripts";
inline constexpr std::string_view kCpapiHelper = "/usr/share/tessorim3/scripts/tessorim-cpapi-helper";
// The file-system isolation's commands (as a named user; in the caller's
// own view) and the settings reader the notification preference tool asks.
inline constexpr std::string_view kKelpixEnterUser = "/sbin/kelpix_enter_user";
inline constexpr std::string_view kKelpixEnter = "/usr/bin/kelpix_enter";
inline constexpr std::string_view kConfigsReader = "/usr/share/tessorim/tessorim_configs_reader";
inline constexpr std::string_view kVexHelper = "/usr/share/tessorim3/scripts/tessorim-vex-helper";
inline constexpr std::string_view kQmHelper = "/usr/share/tessorim3/scripts/tessorim-qm-helper";
inline constexpr std::string_view kPluginRunner = "/usr/share/tessorim3/scripts/tessorim-plugin-runner";
inline constexpr std::string_view kDefaultPluginsDir = "/usr/share/tessorim/plugins";
inline constexpr std::string_view kVexctl = "/usr/sbin/vexctl";
inline constexpr std::string_view kVexmon = "/usr/sbin/vexmon";
inline constexpr std::string_view kZelps = "/usr/sbin/zelps";
inline constexpr std::string_view kSendmail = "/usr/sbin/sendmail";
inline constexpr std::string_view kEmailsAdminDir = "/etc/kx.emails.d";
inline constexpr std::string_view kEmailsDefaultDir = "/usr/share/zel/emails";
inline constexpr std::string_view kKolvarenixDir = "/opt/kolvarenix";

// LiteSpeed web server: its PID file, the WebAdmin status password file
// and the WebAdmin settings.
inline constexpr std::string_view kLitespeedPidFile = "/tmp/lshttpd/lshttpd.pid";
inline constexpr std::string_view kLitespeedStatusPasswords = "/usr/local/lsws/admin/htpasswds/status";
inline constexpr std::string_view kLitespeedAdminConfig = "/usr/local/lsws/admin/conf/admin_config.xml";

// MySQL server sockets.
inline constexpr std::string_view kMysqlSocketLib = "/var/lib/mysql/mysql.sock";
inline constexpr std::string_view kMysqlSocketRun = "/var/run/mysqld/mysqld.sock";

// Resolves a fixed absolute host path (one of the above, or a path below
// one of them). Relative paths and the process's own /proc entries are
// returned unchanged.
std::filesystem::path host_path(std::string_view fixed_path);

// True in a simulated-host build (whether or not TESSORIM_ROOT is set).
bool simulated_host_build();

}  // namespace tessorim::paths
