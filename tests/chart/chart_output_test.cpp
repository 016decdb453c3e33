// The chart outputs: the PNG conversion against rsvg-convert, the HTML
// page, and the replacing of the output file when something fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fontconfig/fontconfig.h>
#include <nlohmann/json.hpp>

#include "chart/chart_output.hpp"
#include "chart/column_fold.hpp"
#include "chart/html_chart.hpp"
#include "chart/svg_chart.hpp"
#include "core/files.hpp"
#include "tests/support/chart_fixtures.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim::chart {
namespace {

namespace fs = std::filesystem;
using tessorim::testing::busy_day_rows;
using tessorim::testing::kBusyDayStart;
using tessorim::testing::Picture;

// A window of exactly one day starting at the fixture's first row. The height is that of one
// panel, not of the whole picture: the tall-chart test below asks for 10000 and gets more than
// 80000 rows.
ChartOptions day_options() {
  ChartOptions o;
  o.title = "ZEL 1001";
  o.from = kBusyDayStart;
  o.to = kBusyDayStart + 86400;
  o.width = 550;
  o.height = 120;
  return o;
}

// Reads as bytes, so a PNG comes back unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The share of pixels whose colour differs by more than `tolerance` in
// some channel; 1 when the sizes differ.
double differing_share(const Picture& a, const Picture& b, int tolerance = 24) {
  // Returning here also keeps the loop below from indexing past the end of the smaller picture.
  if (a.width != b.width || a.height != b.height) return 1.0;
  size_t differ = 0;
  for (size_t i = 0; i < a.rgb.size(); i += 3) {
    for (size_t c = 0; c < 3; ++c) {
      if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > tolerance) {
        ++differ;
        // A pixel counts once however many of its channels differ, so the result is a share of
        // pixels. In a 4x4 picture with two differing pixels it is 2 / 16 = 0.125.
        break;
      }
    }
  }
  return double(differ) / double(a.width * a.height);
}

// Goes through a file because the reader takes a path. The name becomes the file name in the
// shared scratch folder, so pictures of one test need different names.
std::optional<Picture> png_picture(const std::string& png, const std::string& name) {
  return tessorim::testing::read_png(tessorim::testing::chart_scratch().write(name + ".png", png));
}

// Conversion tests compare pixels and sizes, so fonts and time zone are fixed before each one;
// otherwise the text drawn would depend on the machine.
class PngConversion : public ::testing::Test {
 protected:
  void SetUp() override { tessorim::testing::pin_dejavu_fonts(); }
  // A member rather than a local of SetUp, so the zone holds for the whole test body and ends with
  // the fixture object.
  tessorim::testing::ScopedTimeZone utc_{"UTC"};
};

TEST_F(PngConversion, MatchesRsvgConvertAndCatchesAWrongFontOrScale) {
  auto svg = render_svg_chart(busy_day_rows(), {}, day_options());
  ASSERT_TRUE(svg.ok());
  auto png = svg_to_png(svg.value());
  ASSERT_TRUE(png.ok()) << png.error().message;
  // A PNG starts with one non-text byte, so the letters sit at offsets 1 to 3.
  EXPECT_EQ(png.value().substr(1, 3), "PNG");
  auto ours = png_picture(png.value(), "ours");
  auto theirs = tessorim::testing::rasterise_svg(svg.value(), "theirs");
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->width, theirs->width);
  EXPECT_EQ(ours->height, theirs->height);
  // Two rasterisers smooth edges slightly differently, so a few pixels may be off: fewer than 200
  // in a picture of 100,000. The two altered drawings below must exceed 0.005, which leaves a gap
  // between a match and a mismatch.
  EXPECT_LT(differing_share(*ours, *theirs), 0.002);

  // The same comparison fails for a serif face and for a scaled drawing.
  std::string serif = svg.value();
  // The needle is 12 characters long with its quotes. The replacement does not contain it, so
  // searching again from the same position moves on and the loop ends.
  for (size_t at = serif.find("\"sans-serif\""); at != std::string::npos; at = serif.find("\"sans-serif\"", at))
    serif.replace(at, 12, "\"DejaVu Serif\"");
  auto serif_png = svg_to_png(serif);
  ASSERT_TRUE(serif_png.ok());
  EXPECT_GT(differing_share(*png_picture(serif_png.value(), "serif"), *theirs), 0.005);
  std::string scaled = svg.value();
  // The first ">" after "<svg" closes the root's opening tag, so the group starts right behind it
  // and the root keeps its size. The pictures then differ by content: a point at x = 500 is drawn
  // at 510.
  const size_t open_end = scaled.find('>', scaled.find("<svg"));
  scaled.insert(open_end + 1, "<g transform=\"scale(1.02)\">");
  // The position is looked up after the first insertion, which has shifted the closing tag. The
  // last "</svg>" is the root's own, so the group wraps the whole drawing.
  scaled.insert(scaled.rfind("</svg>"), "</g>");
  auto scaled_png = svg_to_png(scaled);
  ASSERT_TRUE(scaled_png.ok());
  EXPECT_GT(differing_share(*png_picture(scaled_png.value(), "scaled"), *theirs), 0.005);
}

TEST_F(PngConversion, SizesAndFailures) {
  const std::string box = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"550.2\" height=\"460\">"
                          "<rect width=\"10\" height=\"10\" fill=\"#ff0000\"/></svg>";
  auto png = svg_to_png(box);
  ASSERT_TRUE(png.ok());
  auto pic = png_picture(png.value(), "box");
  ASSERT_TRUE(pic);
  // A fractional size is rounded up: 550.2 becomes 551, where rounding to the nearest would give
  // 550 and cut off the last partial column.
  EXPECT_EQ(pic->width, 551u);
  EXPECT_EQ(pic->height, 460u);
  // Straight (not premultiplied) colour survives a half-transparent fill.
  auto half = svg_to_png("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
                         "<rect width=\"4\" height=\"4\" fill=\"#ff0000\" fill-opacity=\"0.5\"/></svg>");
  ASSERT_TRUE(half.ok());
  png_image image{};
  // libpng's simplified reader needs the structure zeroed and the version set before the first
  // call, or it refuses the image.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, half.value().data(), half.value().size()));
  // Set after the header is read, because that step fills in the file's own format, and before the
  // buffer is sized, because PNG_IMAGE_SIZE depends on it. Here it comes to 4 x 4 x 4 = 64 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  // Premultiplied red would read about 128 here. The alpha is 0.5 x 255 = 127.5, so a rounding
  // either way is accepted.
  EXPECT_EQ(rgba[0], 255);
  EXPECT_NEAR(rgba[3], 128, 1);

  // A null message means that only the failure is checked, not its wording.
  struct Case {
    const char* svg;
    const char* message;
  };
  const Case failures[] = {
      {"not an svg", "Failed to parse SVG for PNG conversion"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"10\"/>",
       "chart dimensions must be non-zero (got 0x10)"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" height=\"20000\"/>", nullptr},
  };
  for (const auto& c : failures) {
    auto r = svg_to_png(c.svg);
    ASSERT_FALSE(r.ok()) << c.svg;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.svg;
    }
  }
  // A parse failure carries one underlying cause beside its fixed message.
  EXPECT_EQ(svg_to_png("not an svg").error().causes.size(), 1u);
}

TEST_F(PngConversion, AChartTallerThanASurfaceIsWhole) {
  ChartOptions o = day_options();
  o.width = 800;
  // This is per panel, so the whole picture has to be many times taller than it is wide.
  o.height = 10000;
  o.show_all = true;
  auto svg = render_svg_chart(busy_day_rows(), {}, o);
  ASSERT_TRUE(svg.ok());
  auto png = svg_to_png(svg.value());
  // The first cause is only read when there is one, as indexing an empty list would be undefined.
  ASSERT_TRUE(png.ok()) << png.error().message << ": " << (png.error().causes.empty() ? "" : png.error().causes[0]);
  auto pic = png_picture(png.value(), "tall");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 800u);
  EXPECT_GT(pic->height, 80000u);
  // Every band is drawn: the bottom panel's axis lines are not blank.
  auto dark_rows = [&](uint32_t from, uint32_t to) {
    // Counts the rows in [from, to) that hold at least one pixel with red below 128. The inner
    // loop stops at the first such pixel, so a long line counts as one row.
    size_t n = 0;
    for (uint32_t y = from; y < to; ++y)
      for (uint32_t x = 0; x < pic->width; ++x)
        if (pic->at(x, y)[0] < 128) {
          ++n;
          break;
        }
    return n;
  };
  // The last 12000 rows cover more than one panel's 10000, so the bottom panel's axis lies within
  // them.
  EXPECT_GT(dark_rows(pic->height - 12000, pic->height), 0u);
  // A range well above the bottom as well, so a picture with only its last part drawn does not
  // pass.
  EXPECT_GT(dark_rows(33000, 40000), 0u);
}

TEST(FontChoice, FirstListedRegularFamily) {
  tessorim::testing::pin_dejavu_fonts();
  EXPECT_EQ(sans_serif_family(), "DejaVu Sans");
  EXPECT_EQ(monospace_family(), "DejaVu Sans Mono");
  tessorim::testing::use_no_fonts();
  // Fontconfig keeps the configuration it has loaded, so the switch to no fonts is seen only after
  // it is initialised again.
  FcInitReinitialize();
  EXPECT_EQ(sans_serif_family(), "");
  // Without any listed family a PNG still comes out.
  EXPECT_TRUE(svg_to_png("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\">"
                         "<text x=\"2\" y=\"15\" font-family=\"sans-serif\">Hi</text></svg>")
                  .ok());
  // The font configuration belongs to the whole process; without putting it back, later tests in
  // the same run would draw without fonts.
  tessorim::testing::pin_dejavu_fonts();
  FcInitReinitialize();
}

// ---- the output file ----

class ChartFile : public ::testing::Test {
 protected:
  void SetUp() override {
    tessorim::testing::pin_dejavu_fonts();
    // The counter is shared by all tests of the fixture, so each gets a folder of its own and
    // entries() counts only what that test left there.
    dir_ = tessorim::testing::chart_scratch().path() / ("out-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  // The mode is set by a separate chmod because the umask would trim the mode of a newly created
  // file, and truncating an existing one keeps its old mode. The stream is a temporary, so the
  // text is flushed and the file closed before the chmod.
  void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  }
  // Counts names in the folder, with a link counting as one entry whatever it leads to. Tests
  // compare it with the files they made, to show that no temporary file stayed behind.
  size_t entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  static inline int counter_ = 0;
  fs::path dir_;
  tessorim::testing::ScopedTimeZone utc_{"UTC"};
};

TEST_F(ChartFile, FormatsAndTheirErrors) {
  ChartOptions o = day_options();
  const auto rows = busy_day_rows();
  struct Case {
    OutputFormat format;
    const char* magic;
  };
  for (const Case& c : {Case{OutputFormat::svg, "<svg"}, Case{OutputFormat::png, "\x89PNG"},
                        Case{OutputFormat::html, "<!DOCTYPE html>"}}) {
    o.format = c.format;
    // The three formats share one path, so the second and third also replace an existing chart of
    // another format.
    const fs::path target = dir_ / "chart";
    ASSERT_TRUE(write_chart(rows, {}, o, target.string()).ok());
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(read_file(target).rfind(c.magic, 0), 0u) << c.magic;
  }
  // A missing folder: the format's message over the system error.
  const std::string missing = (dir_ / "none" / "c.out").string();
  struct Miss {
    OutputFormat format;
    std::string message;
  };
  for (const Miss& m : {Miss{OutputFormat::svg, "Failed to write SVG to " + missing},
                        Miss{OutputFormat::png, "Failed to create " + missing},
                        Miss{OutputFormat::html, "Failed to write HTML to " + missing}}) {
    o.format = m.format;
    auto r = write_chart(rows, {}, o, missing);
    ASSERT_FALSE(r.ok());
    // Compares the whole error, so both the message and the exact list of causes are fixed. The
    // folder "none" is never created, hence error 2.
    EXPECT_EQ(r.error(), (OutputError{m.message, {"No such file or directory (os error 2)"}}));
  }
}

TEST_F(ChartFile, AFailedRenderLeavesTheOldChartWhole) {
  const fs::path target = dir_ / "old.png";
  put(target, "old chart");
  // The first failure comes from the conversion alone, the second from a full render with zero
  // width. Neither may touch the file already at the path.
  EXPECT_EQ(write_png_file("not an svg", target.string()).error().message, "Failed to parse SVG for PNG conversion");
  ChartOptions o = day_options();
  o.format = OutputFormat::png;
  o.width = 0;
  EXPECT_FALSE(write_chart(busy_day_rows(), {}, o, target.string()).ok());
  EXPECT_EQ(read_file(target), "old chart");
  // Only the old chart is in the folder, so a failed render leaves no partial or temporary file
  // either.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ChartFile, ALinkIsReplacedAndModesKept) {
  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere, "not mine");
  const fs::path link = dir_ / "chart.svg";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(write_chart_file(link.string(), "new", "open", "write").ok());
  // is_symlink looks at the path itself, so this shows that the name now holds a regular file. The
  // file it used to lead to must keep its text.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(elsewhere), "not mine");

  const fs::path kept = dir_ / "kept.svg";
  // 0640 differs from the 0644 that put() uses by default, so the check below shows that the mode
  // was taken over from the replaced file.
  put(kept, "old", 0640);
  ASSERT_TRUE(write_chart_file(kept.string(), "newer", "open", "write").ok());
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A new file must get the usual 0666 less the umask: 0666 with 027 removed is 0640. A private
  // 0600 left over from a temporary file would fail the check.
  const mode_t old_mask = ::umask(027);
  const fs::path fresh = dir_ / "fresh.svg";
  ASSERT_TRUE(write_chart_file(fresh.string(), "x", "open", "write").ok());
  ::umask(old_mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The four are elsewhere, chart.svg, kept.svg and fresh.svg.
  EXPECT_EQ(entries(), 4u);  // no temporary file left behind
}

// A pipe or a device at the path (a FIFO, /dev/stdout's terminal, /dev/null)
// is written into, not replaced by a regular file; so is one behind a link
// of the caller's own, as /dev/stdout is root's.
TEST_F(ChartFile, APipeAtThePathGetsTheChart) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_ / "stdout";
  fs::create_symlink(fifo, link);
  // Opened without blocking first, so a writer finds its reader.
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A non-blocking open for reading succeeds with no writer present. The same descriptor then
  // serves both rounds of the loop, by the pipe's own name and through the link.
  ASSERT_TRUE(reader.open());
  for (const fs::path& out : {fifo, link}) {
    ASSERT_TRUE(write_chart_file(out.string(), "<svg/>", "open", "write").ok()) << out;
    // Zeroed and longer than the text, so the six bytes read are followed by a terminator and can
    // be compared as a string.
    char got[16] = {};
    // Writer and reader are the same thread; this works because six bytes fit in the pipe's
    // buffer, so the write returns before anything is read.
    EXPECT_EQ(::read(reader.get(), got, sizeof got), 6) << out;
    EXPECT_EQ(std::string(got), "<svg/>") << out;
  }
  struct stat st {};
  // lstat describes what is at the path itself, so a regular file put in the pipe's place would
  // show.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(entries(), 2u);
}

// "-o /dev/stdout > chart.png": the caller's own link to the file on its
// standard output writes into that file through the descriptor, appending
// where the shell opened it to append, and the link stays.
TEST_F(ChartFile, TheCallersLinkToItsStandardOutputWritesThere) {
  const fs::path file = dir_ / "chart.svg";
  put(file, "earlier\n");
  const UniqueFd appending(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(appending.open());
  const fs::path link = dir_ / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);

  // Text still buffered for the real standard output must go out now, or a later flush could land
  // in the chart file.
  std::fflush(stdout);
  // Keeps a copy of the real standard output at descriptor 3 or above, clear of the three standard
  // ones, so that it can be put back.
  const UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved.open());
  // The duplicate shares the open file's state, so descriptor 1 appends just as the original does.
  // From here until it is restored there are no checks, because a failure message would be printed
  // into the chart.
  ASSERT_EQ(::dup2(appending.get(), STDOUT_FILENO), STDOUT_FILENO);
  auto written = write_chart_file(link.string(), "<svg/>", "open", "write");
  ::dup2(saved.get(), STDOUT_FILENO);

  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
  EXPECT_EQ(read_file(file), "earlier\n<svg/>");
}

// Someone else's link to a pipe is not followed by root: it is replaced.
TEST_F(ChartFile, AnotherUsersLinkToAPipeIsReplaced) {
  // Only root may give the link to another user, and the rule under test is about what root
  // follows.
  TESSORIM_REQUIRE_ROOT();
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_ / "chart.svg";
  fs::create_symlink(fifo, link);
  // lchown changes the owner of the link itself; chown would follow it and change the pipe
  // instead.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_chart_file(link.string(), "<svg/>", "open", "write").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "<svg/>");
}

TEST_F(ChartFile, ARefusedRenameLeavesTheOldChartWhole) {
  TESSORIM_REQUIRE_ROOT();
  // A sticky folder open to everyone: an ordinary user may create files
  // in it but not rename over root's file.
  ::chmod(tessorim::testing::chart_scratch().path().c_str(), 0711);
  ::chmod(dir_.c_str(), 01777);
  // The scratch folder is made passable so that the other user can reach this one. The old chart
  // is written while still root, so the sticky bit keeps others from replacing it.
  const fs::path target = dir_ / "chart.svg";
  put(target, "root's chart");
  // Privileges are dropped in a child, because a process that gives up root for good cannot run
  // the tests that follow as root.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, changing the group would be
    // refused. Exit code 3 tells a failed drop from a wrong result, which is 1.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    // Creating the new file succeeds and the rename is refused, so the error carries the last
    // argument as its message, with the system's reason as its one cause.
    auto r = write_chart_file(target.string(), "intruder", "open", "write");
    ::_exit(!r.ok() && r.error().message == "write" && r.error().causes.size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(target), "root's chart");
  // The child's temporary file must be gone too, although the folder would have let it stay.
  EXPECT_EQ(entries(), 1u);
}

// ---- the HTML page ----

TEST(HtmlChart, PageTextsAndEscapes) {
  tessorim::testing::ScopedTimeZone utc("UTC");
  ChartOptions o = day_options();
  // Holds each character that would otherwise be read as markup in the title and the heading.
  o.title = "A & B <x>";
  const std::string page = render_html_chart(busy_day_rows(), o);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>A &amp; B &lt;x&gt;</title>\n", 0),
            0u);
  EXPECT_NE(page.find("<h1>A &amp; B &lt;x&gt;</h1>\n"), std::string::npos);
  EXPECT_NE(page.find("integrity=\"sha384-"), std::string::npos);
  EXPECT_NE(page.find("var c0 = echarts.init(document.getElementById('chart_0'));"), std::string::npos);
  EXPECT_TRUE(page.ends_with("\n</script>\n</body>\n</html>"));
  // CPU, VMem, PMem, IO, IOPS, EP, Nproc have limits: eight panels.
  EXPECT_NE(page.find("getElementById('chart_7')"), std::string::npos);
  // Panels are numbered from 0, so with chart_7 present and chart_8 absent there are exactly
  // eight.
  EXPECT_EQ(page.find("chart_8"), std::string::npos);
  EXPECT_NE(page.find("<h3 style=\"margin:10px 0 5px 15px;font-family:sans-serif;font-size:14px;color:#333\">"
                      "CPU Usage</h3>\n<div id=\"chart_0\" style=\"width:100%;height:350px;\"></div>\n"),
            std::string::npos);

  // Inside a script element "</" could end the script and "<!--" could open a comment. The added
  // backslash breaks up both sequences.
  EXPECT_EQ(script_escape("a</b<!--c"), "a<\\/b<\\!--c");
  // Both kinds of quote are escaped as well, so the result also fits inside an attribute value.
  EXPECT_EQ(html_chart::html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&#x27;");
  // 630 seconds into the day is 00:10:30; the label drops the seconds rather than rounding.
  EXPECT_EQ(html_time_label(kBusyDayStart + 600 + 30), "01/05 00:10");
}

// A year's page holds its lines reduced as the SVG chart draws them, each
// short CPU peak still on the average line at 90 %.
TEST(HtmlChart, AYearKeepsItsPeaksInFewPoints) {
  tessorim::testing::ScopedTimeZone utc("UTC");
  ChartOptions o = day_options();
  o.from = tessorim::testing::kQuietYearStart;
  o.to = o.from + tessorim::testing::kQuietYearDays * 86400;
  const std::string page = render_html_chart(tessorim::testing::quiet_year_rows(), o);
  // With exceptions turned off, text that does not parse gives a discarded value, which the object
  // check then rejects instead of ending the test with a throw.
  const nlohmann::json cpu = nlohmann::json::parse(tessorim::testing::panel_option_text(page, 0), nullptr, false);
  ASSERT_TRUE(cpu.is_object());
  const nlohmann::json& average = cpu["series"][0]["data"];
  EXPECT_LE(average.size(), 800u);
  EXPECT_EQ(cpu["series"][1]["data"].size(), 2u);  // the limit of 100 throughout: its two ends
  for (const int64_t peak : tessorim::testing::quiet_year_peaks()) {
    bool held = false;
    for (const auto& point : average) {
      const int64_t ms = point[0].get<int64_t>();
      // The page holds milliseconds and the fixture seconds. A point counts if it lies in the 300
      // seconds from the peak's start and is exactly 90, so a peak averaged down with its
      // neighbours would not pass.
      held = held || (ms >= peak * 1000 && ms < (peak + 300) * 1000 && point[1].get<double>() == 90.0);
    }
    EXPECT_TRUE(held) << "the peak at " << peak << " is not on the line";
  }
}

// A limit changing every minute of 40 days, then every three hours for
// ten: on the page, each column of tenths of a pixel of the restless days
// keeps at most four corners, among them the column's first, lowest,
// highest and last; a calm column keeps every corner.
TEST(HtmlChart, AFoldedLimitKeepsEachColumnsFirstLowestHighestAndLast) {
  tessorim::testing::ScopedTimeZone utc("UTC");
  std::vector<double> times, values;
  // Counted in minutes: 57600 restless ones out of 72000.
  const size_t restless = 40 * 1440, n = 50 * 1440;
  for (size_t i = 0; i < n; ++i) {
    times.push_back(60.0 * static_cast<double>(i) + 30);
    if (i < restless) {
      // Even minutes take 80 to 86 and odd ones 91 to 95. The ranges do not meet, so the value
      // changes every minute, while the varying remainders move each column's lowest and highest
      // points about.
      values.push_back(i % 2 == 0 ? 80 + static_cast<double>(i % 7) : 95 - static_cast<double>(i % 5));
    } else {
      // Integer division groups the minutes by 180, so the value swaps between 50 and 70 every
      // three hours.
      values.push_back((i / 180) % 2 == 0 ? 50 : 70);
    }
  }
  // The span is 4,320,000 seconds over 345 columns. Split into tenths, a column is about 1252
  // seconds, or 21 minutes: many changes in the restless days, but far less than the three hours
  // between calm ones.
  const PixelColumns columns{0, 60.0 * static_cast<double>(n), 345};
  auto [_, text] = usage_panel_option_json("CPU Usage", times, std::vector<double>(n, 10), values,
                                           std::vector<double>(n, 0), {"%", 1}, series_styles(PanelKind::CPU),
                                           HtmlAxis{columns, true});
  const nlohmann::json option = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(option.is_object());
  const nlohmann::json& limit = option["series"][1]["data"];
  ASSERT_EQ(option["series"][1]["name"], "Limit");

  // Per column of tenths: the corners written, and every corner of the line.
  const double tenths_per_second = static_cast<double>(columns.count) * 10 / columns.to;
  // No start is subtracted because the columns begin at 0.
  const auto column = [tenths_per_second](double x) {
    return static_cast<int64_t>(std::floor(x * tenths_per_second));
  };
  std::map<int64_t, std::vector<Point>> kept, all;
  for (const auto& pair : limit) {
    // Back from the page's milliseconds to seconds, so that points compare equal with those of
    // step_series.
    const Point p{pair[0].get<double>() / 1000, pair[1].get<double>()};
    kept[column(p.x)].push_back(p);
  }
  // Unfolded, the line is its corners: the two ends of each run of one value.
  const std::vector<Point> steps = step_series(times, values);
  size_t corners = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // A point with the same value on both sides lies inside a flat run and is no corner. The first
    // and last points of the line are always kept.
    const bool inner = i > 0 && i + 1 < steps.size() && steps[i - 1].y == steps[i].y && steps[i + 1].y == steps[i].y;
    if (inner) continue;
    all[column(steps[i].x)].push_back(steps[i]);
    ++corners;
  }
  // Shows that folding took place at all: fewer than a third of the corners were written.
  EXPECT_LT(limit.size() * 3, corners);
  // Equal counts mean that no column lost all its points; the loop below then compares them one by
  // one.
  ASSERT_EQ(kept.size(), all.size());
  const auto by_y = [](const Point& a, const Point& b) { return a.y < b.y; };
  size_t calm = 0;
  for (const auto& [x, every] : all) {
    const std::vector<Point>& written = kept[x];
    // Below the threshold a column must be written exactly as it is. Only those in the calm days
    // are counted, so a sparse column among the restless ones does not add to the total.
    if (every.size() < kColumnFoldThreshold) {
      EXPECT_EQ(written, every) << x;
      calm += every.front().x >= times[restless] ? 1 : 0;
      continue;
    }
    EXPECT_LE(written.size(), 4u) << x;
    // Points are written in time order, so the first and last corners of the column have to be the
    // first and last written.
    EXPECT_EQ(written.front(), every.front()) << x;
    EXPECT_EQ(written.back(), every.back()) << x;
    EXPECT_EQ(std::min_element(written.begin(), written.end(), by_y)->y,
              std::min_element(every.begin(), every.end(), by_y)->y)
        << x;
    EXPECT_EQ(std::max_element(written.begin(), written.end(), by_y)->y,
              std::max_element(every.begin(), every.end(), by_y)->y)
        << x;
  }
  // Ten days hold 14400 / 180 = 80 blocks of three hours, so about 80 columns have a step and 50
  // leaves room at the edges.
  EXPECT_GT(calm, 50u);  // the calm days were written whole
}

TEST(HtmlChart, PanelOptions) {
  tessorim::testing::ScopedTimeZone utc("UTC");
  const std::vector<double> times = {kBusyDayStart + 30.0, kBusyDayStart + 90.0};
  const auto styles = series_styles(PanelKind::VMem);
  // The last number of the unit is the divisor: 12.34567 x 1048576 bytes is shown as 12.346,
  // rounded to three decimals.
  auto [title, quiet] = usage_panel_option_json("Virtual Memory Usage", times, {12.34567 * 1048576, 0},
                                                {20 * 1048576.0, 20 * 1048576.0}, {0, 0}, {"MB", 1048576}, styles,
                                                HtmlAxis{});
  EXPECT_EQ(title, "Virtual Memory Usage");
  // The JSON library sorts object keys, so the text is the same on every run and can be matched as
  // a string.
  EXPECT_EQ(quiet.rfind("{\"dataZoom\":", 0), 0u);
  // Every panel has the same margins, with or without faults.
  const std::string grid = "\"grid\":{\"bottom\":80,\"left\":\"12%\",\"right\":\"12%\",\"top\":\"20%\"}";
  EXPECT_NE(quiet.find(grid), std::string::npos);
  EXPECT_NE(quiet.find("\"legend\":{\"data\":[\"Average\",\"Limit\"],\"top\":5}"), std::string::npos);
  EXPECT_NE(quiet.find("\"yAxis\":{\"axisLabel\":{\"formatter\":\"{value}MB\"},\"type\":\"value\"}"),
            std::string::npos);
  EXPECT_NE(quiet.find("{\"areaStyle\":{\"color\":\"#008000\",\"opacity\":0.3},"
                       "\"data\":[[1704412830000,12.346],[1704412890000,0.0]]"),
            std::string::npos);
  EXPECT_NE(quiet.find("\"xAxis\":{\"axisLabel\":{\"fontSize\":9,\"formatter\":\"{MM}/{dd} {HH}:{mm}\","
                       "\"hideOverlap\":true},\"max\":0,\"min\":0,\"type\":\"time\"}"),
            std::string::npos);

  auto [_, faulty] = usage_panel_option_json("CPU Usage", times, {1, 2}, {100, 100}, {0, 3}, {"%", 1},
                                             series_styles(PanelKind::CPU), HtmlAxis{});
  EXPECT_NE(faulty.find(grid), std::string::npos);
  // With faults the value axis becomes a list, to make room for a second axis; without them it is
  // a single object, as checked above.
  EXPECT_NE(faulty.find("\"yAxis\":[{"), std::string::npos);
  // Bars only where there are faults; the fault axis counts whole faults.
  EXPECT_NE(faulty.find("\"data\":[[1704412890000,3.0]],\"emphasis\""), std::string::npos);
  EXPECT_NE(faulty.find("\"minInterval\":1,\"name\":\"Faults\""), std::string::npos);
  EXPECT_NE(faulty.find("\"legend\":{\"data\":[\"Average\",\"Limit\",\"Faults\"]"), std::string::npos);

  // Past two days the labels carry the year where it changes.
  ChartOptions days = day_options();
  // Exactly two days still has no year, and one minute more does, so the limit itself belongs to
  // the short form.
  days.to = days.from + 2 * 86400;
  EXPECT_FALSE(html_axis(days).with_year);
  days.to += 60;
  const HtmlAxis long_axis = html_axis(days);
  EXPECT_TRUE(long_axis.with_year);
  auto [_2, yearly] = usage_panel_option_json("CPU Usage", times, {1, 2}, {100, 100}, {0, 0}, {"%", 1},
                                              series_styles(PanelKind::CPU), long_axis);
  EXPECT_NE(yearly.find("\"year\":\"{yyyy}/{MM}/{dd}\""), std::string::npos);

  // An empty list of faults still gives a valid panel, with its title but no legend entries and no
  // series.
  auto [ftitle, none] = faults_panel_option_json({}, kBusyDayStart, kBusyDayStart + 120, HtmlAxis{});
  EXPECT_EQ(ftitle, "Faults");
  EXPECT_NE(none.find("\"legend\":{\"data\":[],\"top\":5}"), std::string::npos);
  EXPECT_NE(none.find("\"series\":[]"), std::string::npos);
}

}  // namespace
}  // namespace tessorim::chart
