// Incident snapshot files: the JSON forms, the query-text cut, the zlib
// stream and its level, the file written as the account (owner, group,
// mode, ids restored afterwards), and what an account could plant in its
// own folder: a linked folder, a linked file, a FIFO; a file cut short by
// a failed write is its owner's alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/snapshots/snapshot_files.hpp"
#include "tests/support/fixture_users.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string inflate_all(const std::string& z) {
  uLongf size = 1 << 20;
  std::string out(size, '\0');
  int rc = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(z.data()),
                        static_cast<uLong>(z.size()));
  EXPECT_EQ(rc, Z_OK);
  out.resize(rc == Z_OK ? size : 0);
  return out;
}

// The Uid, Gid and Groups lines of /proc/self/status.
std::string process_ids() {
  std::ifstream in("/proc/self/status");
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      out += line + "\n";
  return out;
}

gid_t nobody_group() {
  struct passwd* pw = ::getpwnam("nobody");
  return pw == nullptr ? 65534 : pw->pw_gid;
}

std::string dump_record(const FaultCounts& faults, const SnapshotCapture& capture) {
  return snapshot_record_json(1001, 1700000000, "srv", 1699999990, faults, capture).dump();
}

TEST(SnapshotRecord, EmptyCaptureAndMemberOrder) {
  const std::string text = dump_record({{"cpu_fault", 0}, {"io_fault", -3}}, {});
  EXPECT_EQ(text,
            R"({"dump_time":1700000000,"incident_start_time":1699999990,"server_id":"srv","snap_faults":{},)"
            R"("snap_http":[],"snap_proc":{},"snap_sql":[],"uid":1001})");
  EXPECT_NE(dump_record({{"cpu_fault", 2}, {"mem_fault", 0}, {"io_fault", -3}}, {}).find(R"("snap_faults":{"cpu_fault":2})"),
            std::string::npos);
}

// A capture keeps each thread's columns packed until the pass: the record
// holds them as the object they were made from, whatever bytes the names
// and values hold; bytes cut short are no object.
TEST(SnapshotRecord, PackedThreadColumnsComeBackAsTheirObject) {
  const std::string odd("a\0b\xff\xfe\"\\\n", 9);
  const nlohmann::json threads[] = {
      nlohmann::json::object(),
      {{"CMD", "php-fpm: pool www"}, {"PID", "4242"}, {"", ""}},
      {{odd, odd}, {"TIME", std::string(300, 't')}},
  };
  SnapshotCapture capture;
  for (size_t i = 0; i < std::size(threads); ++i) {
    const std::string packed = pack_thread_columns(threads[i]);
    EXPECT_EQ(unpack_thread_columns(packed), threads[i]);
    if (!packed.empty()) {
      EXPECT_EQ(unpack_thread_columns(std::string_view(packed).substr(0, packed.size() - 1)), std::nullopt);
    }
    capture.snap_proc[std::to_string(100 + i)] = packed;
  }
  const auto record = snapshot_record_json(1, 2, "s", 3, {}, capture);
  for (size_t i = 0; i < std::size(threads); ++i) EXPECT_EQ(record["snap_proc"][std::to_string(100 + i)], threads[i]);
  EXPECT_EQ(record["snap_proc"].size(), std::size(threads));
}

// The third value of a query row is cut to 256 bytes on a character
// boundary with "..." appended; other values and short rows stay.
TEST(SnapshotRecord, QueryTextCut) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string two_byte = "\xc3\xa9";  // one character in two bytes
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(256, 'a') + "..."},
      {std::string(256, 'b'), std::string(256, 'b')},
      {std::string(255, 'c') + two_byte + "dd", std::string(255, 'c') + "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    SnapshotCapture capture;
    capture.snap_sql = {{"Query", std::string(300, 'x'), c.text, "tail"}, {"Sleep", "1"}};
    const auto json = snapshot_record_json(1, 2, "s", 3, {}, capture);
    EXPECT_EQ(json["snap_sql"][0][2].get<std::string>(), c.expected);
    EXPECT_EQ(json["snap_sql"][0][1].get<std::string>(), std::string(300, 'x'));
    EXPECT_EQ(json["snap_sql"][0][3].get<std::string>(), "tail");
    EXPECT_EQ(json["snap_sql"][1].size(), 2u);
  }
}

TEST(SnapshotSidecar, UnknownNameIsNull) {
  const auto json = snapshot_sidecar_json(7, 10, "s", {{12, std::nullopt, "/home/a/b", {"100", "99"}}, {13, "a.test", "/d", {}}});
  EXPECT_EQ(json.dump(),
            R"({"domains":[{"docroot":"/home/a/b","domain_id":12,"name":null,"tids":["100","99"]},)"
            R"({"docroot":"/d","domain_id":13,"name":"a.test","tids":[]}],"dump_time":10,"server_id":"s","uid":7})");
}

// The second header byte of a zlib stream names the level class: 0x01
// for level 1, 0xDA for level 9.
TEST(CompressSnapshot, LevelsAreClamped) {
  const std::string text(4000, 'q');
  struct Case {
    uint32_t level;
    unsigned char flag;
  };
  for (const Case& c : std::vector<Case>{{0, 0x01}, {1, 0x01}, {6, 0x9c}, {9, 0xda}, {12, 0xda}}) {
    auto z = compress_snapshot(text, c.level);
    ASSERT_TRUE(z.ok());
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x78) << c.level;
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), c.flag) << c.level;
    EXPECT_EQ(inflate_all(*z), text);
  }
}

class SnapshotWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessorim-snapfiles-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  SnapshotPass pass(const CaptureMap* captures = nullptr) const {
    return SnapshotPass{dir_ / "snapshots", "srv", 1700000000, 1, captures, nullptr, std::nullopt};
  }

  fs::path dir_;
};

TEST_F(SnapshotWrite, AsTheAccountWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::FixtureUsers users;
  testing::FixtureUser user;
  ASSERT_TRUE(users.add("tsnap", user));
  fs::create_directories(dir_ / "snapshots");
  const std::string ids_before = process_ids();

  CaptureMap captures;
  captures[user.uid].domains = {{12, std::nullopt, "/home/x/public_html", {"5"}}};
  captures[user.uid].snap_sql = {{"Query", "1", std::string(300, 'a')}};
  int64_t count = 4;
  ASSERT_TRUE(write_snapshot(pass(&captures), user.uid, 1699999990, count, {{"cpu_fault", 3}, {"mem_fault", 0}}).ok());
  EXPECT_EQ(count, 5);
  EXPECT_EQ(process_ids(), ids_before);

  const fs::path account = dir_ / "snapshots" / std::to_string(user.uid);
  struct stat st {};
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_uid, user.uid);
  for (const char* name : {"1700000000.snapshot", "1700000000.domains"}) {
    ASSERT_EQ(::stat((account / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0400u) << name;
    EXPECT_EQ(st.st_uid, user.uid) << name;
    EXPECT_EQ(st.st_gid, nobody_group()) << name;
  }
  const std::string z = read_file(account / "1700000000.snapshot");
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  const std::string json = inflate_all(z);
  EXPECT_EQ(json.rfind(R"({"dump_time":)", 0), 0u);
  EXPECT_TRUE(json.ends_with("\"uid\":" + std::to_string(user.uid) + "}")) << json;
  EXPECT_NE(json.find(R"("snap_faults":{"cpu_fault":3})"), std::string::npos);
  EXPECT_NE(json.find(std::string(256, 'a') + "...\""), std::string::npos);
  EXPECT_NE(inflate_all(read_file(account / "1700000000.domains")).find(R"("name":null)"), std::string::npos);
}

// The pass's group, looked up once by the saver, is the group of both
// files of the account; the ids come back after the one switch.
TEST_F(SnapshotWrite, PassGroupOwnsBothFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string ids_before = process_ids();
  CaptureMap captures;
  captures[4244].domains = {{12, "a.test", "/d", {"5"}}};
  SnapshotPass with_group = pass(&captures);
  with_group.file_group = 4321;
  int64_t count = 0;
  ASSERT_TRUE(write_snapshot(with_group, 4244, 1, count, {}).ok());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(process_ids(), ids_before);
  for (const char* name : {"1700000000.snapshot", "1700000000.domains"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "snapshots" / "4244" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 4244u) << name;
    EXPECT_EQ(st.st_gid, 4321u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0400u) << name;
  }
}

// More than 64 supplementary groups come back exactly after the switch.
TEST_F(SnapshotWrite, LongGroupListRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<gid_t> old_groups(static_cast<size_t>(::getgroups(0, nullptr)));
  old_groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(old_groups.size()), old_groups.data())));
  std::vector<gid_t> many;
  for (gid_t g = 40000; g < 40070; ++g) many.push_back(g);
  ASSERT_EQ(::setgroups(many.size(), many.data()), 0);
  const std::string ids_before = process_ids();
  int64_t count = 0;
  Status written = write_snapshot(pass(), 4242, 1, count, {});
  const std::string ids_after = process_ids();
  ASSERT_EQ(::setgroups(old_groups.size(), old_groups.data()), 0);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_EQ(ids_after, ids_before);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "snapshots" / "4242" / "1700000000.snapshot").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
}

// A write that fails under the account's identity restores the ids too: a
// root-owned 0700 folder refuses the account.
TEST_F(SnapshotWrite, FailedWriteRestoresIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::create_directories(dir_ / "snapshots" / "4243");
  fs::permissions(dir_ / "snapshots" / "4243", fs::perms::owner_all);
  const std::string ids_before = process_ids();
  int64_t count = 0;
  Status written = write_snapshot(pass(), 4243, 1, count, {});
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(process_ids(), ids_before);
  EXPECT_FALSE(fs::exists(dir_ / "snapshots" / "4243" / "1700000000.snapshot"));
}

TEST_F(SnapshotWrite, WithoutSwitchFilesAreOurs) {
  int64_t count = 0;
  ASSERT_TRUE(write_snapshot(pass(), 0, 1, count, {}).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "snapshots" / "0" / "1700000000.snapshot").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_FALSE(fs::exists(dir_ / "snapshots" / "0" / "1700000000.domains"));
}

// What an account may plant in its folder: each is refused at once and
// nothing is written through it.
TEST_F(SnapshotWrite, PlantedLinksAndFifoRefused) {
  const fs::path root = dir_ / "snapshots";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    uint32_t uid;
    std::string message_part;
  };
  // 2001: the account folder is a link to a directory.
  fs::create_directory_symlink(elsewhere, root / "2001");
  // 2002: the snapshot file is a link to a file of someone else.
  fs::create_directories(root / "2002");
  std::ofstream(elsewhere / "precious") << "keep";
  fs::create_symlink(elsewhere / "precious", root / "2002" / "1700000000.snapshot");
  // 2003: the snapshot file is a FIFO (no reader: the open must not wait).
  fs::create_directories(root / "2003");
  ASSERT_EQ(::mkfifo((root / "2003" / "1700000000.snapshot").c_str(), 0666), 0);
  fs::permissions(root / "2003" / "1700000000.snapshot", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
  for (const Case& c : std::vector<Case>{{"linked folder", 2001, "is not a real directory"},
                                         {"linked file", 2002, "is a symlink"},
                                         {"fifo", 2003, ""}}) {
    int64_t count = 0;
    Status written = write_snapshot(pass(), c.uid, 1, count, {});
    ASSERT_FALSE(written.ok()) << c.what;
    EXPECT_NE(written.error().display().find(c.message_part), std::string::npos) << written.error().display();
    EXPECT_EQ(count, 0) << c.what;
  }
  EXPECT_EQ(read_file(elsewhere / "precious"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

// A FIFO that someone reads opens fine; fstat then refuses it before a
// byte is written.
TEST_F(SnapshotWrite, FifoWithReaderRefusedBeforeWriting) {
  const fs::path fifo = dir_ / "f.snapshot";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Status written = write_file_as_owner(fifo, ::geteuid(), "data");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().display(), "IO error: snapshot file " + fifo.string() + " is not a regular file");
  char buf[8];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

// Other users reach an account's files by name through its 0751 folder.
// A write that fails part way (the account's quota, a full disk; here the
// child's file size limit) leaves its file behind with the mode it was
// created with, so that mode must already shut everyone else out.
TEST_F(SnapshotWrite, FileCutShortByAFailedWriteIsOwnerOnly) {
  const fs::path file = dir_ / "1700000000.snapshot";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(022);
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Status written = write_file_as_owner(file, ::geteuid(), std::string(4096, 'x'));
    ::_exit(written.ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write past the size limit must fail";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "the cut file stays";
  EXPECT_EQ(st.st_size, 16);
  EXPECT_EQ(st.st_mode & 077, 0u) << "mode " << std::oct << (st.st_mode & 07777);
}

TEST_F(SnapshotWrite, SidecarFailureKeepsSnapshot) {
  LogCapture log;
  CaptureMap captures;
  captures[0].domains = {{3, "a.test", "/d", {}}};
  fs::create_directories(dir_ / "snapshots" / "0" / "1700000000.domains");
  int64_t count = 0;
  ASSERT_TRUE(write_snapshot(pass(&captures), 0, 1, count, {}).ok());
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "snapshots" / "0" / "1700000000.snapshot"));
  EXPECT_TRUE(log.contains(
      "Unable to write per-domain snapshot sidecar; this snapshot will read as account-level only"));
}

}  // namespace
}  // namespace tessorim
