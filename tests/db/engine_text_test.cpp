// The engine's pure parts: URL redaction, value texts, the cell parsers
// and the SQL dialect builders.
#include <gtest/gtest.h>

#include <cmath>

#include "core/texts/numbers.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/pg_copy.hpp"
#include "db/engine/row_decode.hpp"
#include "db/migrations/history_rows.hpp"

namespace tessorim {
namespace {

// The COPY text lines carry each value as the server reads it back:
// escapes for exactly the four bytes the text format gives meaning to,
// "\N" for NULL, floats in their round-trip form, one line per row.
TEST(PgCopyText, EscapesNullsFloatsAndRowEnds) {
  struct Case {
    std::vector<SqlValue> values;
    size_t width;
    const char* text;
  } cases[] = {
      {{SqlValue::Int(1), SqlValue::Int(-2147483648), SqlValue::Text("srv")}, 3, "1\t-2147483648\tsrv\n"},
      {{SqlValue::Int(1), SqlValue::Int(2), SqlValue::Int(3), SqlValue::Int(4)}, 2, "1\t2\n3\t4\n"},
      {{SqlValue::Null(), SqlValue::Text("\\N")}, 2, "\\N\t\\\\N\n"},
      {{SqlValue::Text("a\tb\nc\rd\\e")}, 1, "a\\tb\\nc\\rd\\\\e\n"},
      // "\." alone would end the data; as an escaped backslash it is a value.
      {{SqlValue::Text("\\.")}, 1, "\\\\.\n"},
      {{SqlValue::Text("o'brien \"x\" \xc3\xa9 ,;|")}, 1, "o'brien \"x\" \xc3\xa9 ,;|\n"},
      {{SqlValue::Text("")}, 1, "\n"},
      {{SqlValue::Float(0.1), SqlValue::Float(-1e300), SqlValue::Float(std::nan("")),
        SqlValue::Float(-INFINITY)},
       4, "0.1\t-1e+300\tNaN\t-Infinity\n"},
  };
  for (const auto& c : cases) {
    std::string out = "kept|";
    append_pg_copy_rows(out, c.values, c.width);
    EXPECT_EQ(out, std::string("kept|") + c.text);
  }
  EXPECT_EQ(pg_copy_statement("t", "a, b"), "COPY t (a, b) FROM STDIN");
}

TEST(RedactDbUrl, ReplacesEveryPasswordOfTheThreeSchemes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mysql://u:s@h:1/d", "mysql://u:***@h:1/d"},
      {"failed: mysql://root:hunter2@10.0.0.1:3306/db (refused)", "failed: mysql://root:***@10.0.0.1:3306/db (refused)"},
      {"mysql://user@h:1/d", "mysql://user@h:1/d"},
      {"mysql://user:@h/d", "mysql://user:***@h/d"},
      {"a mysql://a:p1@h/d b mysql://b:p2@h/d", "a mysql://a:***@h/d b mysql://b:***@h/d"},
      {"postgresql://u:pw@h/d", "postgresql://u:***@h/d"},
      {"postgres://u:pw@h/d and mysql://v:q@h/e", "postgres://u:***@h/d and mysql://v:***@h/e"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"mysql://host-only", "mysql://host-only"},
      // A user name may hold "@" (the settings write it unescaped): the
      // password still goes.
      {"mysql://us@er:pw@h:1/d", "mysql://us@er:***@h:1/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_db_url(c.in), c.out) << c.in;
}

TEST(CellText, FloatsIntegersDecimalsAndTexts) {
  auto f = [](double v) {
    RawCell c;
    c.kind = CellKind::Float;
    c.float_value = v;
    return decode_cell_text(c);
  };
  EXPECT_EQ(f(3.0), "3");
  EXPECT_EQ(f(0.1), "0.1");
  EXPECT_EQ(f(1e21), "1000000000000000000000");
  EXPECT_EQ(f(1e-7), "0.0000001");
  EXPECT_EQ(f(-0.0), "-0");
  EXPECT_EQ(f(-0.5), "-0.5");
  EXPECT_EQ(f(std::nan("")), "NaN");
  EXPECT_EQ(f(-INFINITY), "-inf");
  EXPECT_EQ(f(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(f(static_cast<double>(0.1f)), "0.10000000149011612");

  RawCell i;
  i.kind = CellKind::Int;
  i.int_value = INT64_MIN;
  EXPECT_EQ(decode_cell_text(i), "-9223372036854775808");

  RawCell t;
  t.kind = CellKind::Text;
  t.text = "h\xc3\xa9";
  EXPECT_EQ(decode_cell_text(t), "h\xc3\xa9");
  t.text = "\xff\xfe";
  EXPECT_EQ(decode_cell_text(t), "NULL");  // not UTF-8
  RawCell u;
  u.kind = CellKind::Unsupported;
  EXPECT_EQ(decode_cell_text(u), "NULL");
}

// A row read in place gives what reading its texts gives, for every kind
// of cell and the values whose texts are special: the integer and float
// readings skip the text only where that cannot change the answer.
TEST(RowView, ReadingsAreTheReadingsOfTheCellTexts) {
  auto cell = [](CellKind kind, int64_t i, double f, std::string text = "") {
    RawCell c;
    c.kind = kind;
    c.int_value = i;
    c.float_value = f;
    c.text = std::move(text);
    return c;
  };
  std::vector<RawCell> cells = {
      cell(CellKind::Int, INT64_MIN, 0),         cell(CellKind::Int, 9007199254740993, 0),
      cell(CellKind::Float, 0, -0.0),            cell(CellKind::Float, 0, 0.1),
      cell(CellKind::Float, 0, std::nan("")),    cell(CellKind::Float, 0, -INFINITY),
      cell(CellKind::Float, 0, 1e300),           cell(CellKind::Float, 0, 3.0),
      cell(CellKind::Float, 0, 5e-324),          cell(CellKind::Decimal, 0, 0, "-12.500"),
      cell(CellKind::Decimal, 0, 0, "7.000"),    cell(CellKind::Decimal, 0, 0, "x"),
      cell(CellKind::Text, 0, 0, "+42"),         cell(CellKind::Text, 0, 0, "1e3"),
      cell(CellKind::Text, 0, 0, "\xff"),        cell(CellKind::Text, 0, 0, ""),
      cell(CellKind::Text, 0, 0, "inf"),         cell(CellKind::Null, 0, 0),
      cell(CellKind::Unsupported, 0, 0),
  };
  RawCell zero_date = cell(CellKind::Int, 0, 0);
  zero_date.int_bits = 0;
  cells.push_back(zero_date);
  std::vector<RawColumn> columns(cells.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i].name = i % 2 ? "Col" : "col";
  const RowView row(columns, cells);
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string text = decode_cell_text(cells[i]);
    EXPECT_EQ(row.text(i), text);
    EXPECT_EQ(row.i64(i), parse_opt_i64(text)) << text;
    auto f = parse_f64(text);
    auto seen = row.f64(i);
    ASSERT_EQ(seen.has_value(), f.ok()) << text;
    if (!f.ok()) continue;
    if (std::isnan(f.value())) {
      EXPECT_TRUE(std::isnan(*seen)) << text;
    } else {
      EXPECT_EQ(*seen, f.value()) << text;
      EXPECT_EQ(std::signbit(*seen), std::signbit(f.value())) << text;
    }
  }
  // Names match without regard to ASCII case, the first or the last.
  EXPECT_EQ(row.find("COL"), std::optional<size_t>(0));
  EXPECT_EQ(row.find("cOl", true), std::optional<size_t>(cells.size() - 1));
  EXPECT_EQ(row.find("other"), std::nullopt);
}

TEST(CellText, DecimalsAreReducedOrRefused) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"12.50", "12.5"},
      {"100.000", "100"},
      {"-0.000", "0"},
      {"-0.25", "-0.25"},
      {"2.50000000000000000000", "2.5"},
      {"0010", "10"},
      {"NaN", std::nullopt},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"79228162514264337593543950336", std::nullopt},  // above 2^96 - 1
      {"0.00000000000000000000000000001", std::nullopt},  // scale 29
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_decimal_text(c.in), c.out) << c.in;
}

TEST(CellParsers, OptionalFloatsAndIntegers) {
  EXPECT_EQ(parse_opt_f64(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_opt_f64("NULL"), std::nullopt);
  EXPECT_EQ(parse_opt_f64(""), std::nullopt);
  EXPECT_EQ(parse_opt_f64(" 1"), std::nullopt);
  EXPECT_EQ(parse_opt_f64("1,5"), std::nullopt);
  EXPECT_EQ(parse_opt_f64("+-1"), std::nullopt);
  EXPECT_EQ(parse_opt_f64("--1"), std::nullopt);
  EXPECT_EQ(parse_opt_f64("-1.5"), -1.5);
  EXPECT_EQ(parse_opt_f64("1e3"), 1000.0);
  EXPECT_EQ(parse_opt_f64("5"), 5.0);
  auto nz = parse_opt_f64("-0");
  ASSERT_TRUE(nz);
  EXPECT_TRUE(std::signbit(*nz));
  EXPECT_TRUE(std::isinf(*parse_opt_f64("Infinity")));

  EXPECT_EQ(parse_opt_i64("+7"), 7);
  EXPECT_EQ(parse_opt_i64("-0"), 0);
  EXPECT_EQ(parse_opt_i64("007"), 7);
  EXPECT_EQ(parse_opt_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_opt_i64("1.0"), std::nullopt);
  EXPECT_EQ(parse_opt_i64("+"), std::nullopt);
  EXPECT_EQ(parse_opt_i64(""), std::nullopt);
  EXPECT_EQ(parse_opt_i64("NULL"), std::nullopt);
  EXPECT_EQ(parse_opt_i64(" 1"), std::nullopt);
}

// A parameter holds its kind and value through copies and moves: a copied
// text is its own, a moved-from value is NULL, and equal means the same
// kind with the same value.
TEST(SqlValues, CopiesMovesAndEquality) {
  static_assert(sizeof(SqlValue) <= 16, "a period's insert binds tens of thousands of values");
  const SqlValue text = SqlValue::Text(std::string(40, 'x'));
  SqlValue copy = text;
  EXPECT_EQ(copy, text);
  EXPECT_NE(&copy.as_text(), &text.as_text());
  SqlValue moved = std::move(copy);
  EXPECT_EQ(moved.as_text(), std::string(40, 'x'));
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  moved = SqlValue::Int(-7);
  EXPECT_EQ(moved.as_int(), -7);
  EXPECT_THROW((void)moved.as_text(), std::bad_variant_access);
  const struct {
    SqlValue a, b;
    bool equal;
  } cases[] = {
      {SqlValue::Int(1), SqlValue::Int(1), true},          {SqlValue::Int(1), SqlValue::Float(1.0), false},
      {SqlValue::Float(0.5), SqlValue::Float(0.5), true},  {SqlValue::Float(NAN), SqlValue::Float(NAN), false},
      {SqlValue::Text("a"), SqlValue::Text("a"), true},    {SqlValue::Text("a"), SqlValue::Text("b"), false},
      {SqlValue::Text(""), SqlValue::Null(), false},       {SqlValue::Null(), SqlValue::Null(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal);
}

TEST(Dialect, Placeholders) {
  uint32_t n = 1;
  EXPECT_EQ(next_placeholder(DbKind::Postgresql, n), "$1");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(next_placeholder(DbKind::Mysql, n), "?");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(row_placeholders(DbKind::Postgresql, 3, 2), "($7, $8, $9)");
  EXPECT_EQ(row_placeholders(DbKind::Sqlite, 3, 2), "(?, ?, ?)");
  EXPECT_EQ(row_placeholders(DbKind::Mysql, 0, 0), "()");
}

TEST(Dialect, HistoryInsertNumbersItsParametersAcrossRows) {
  HistoryInsertRow a;
  a.server_id = "s1";
  a.id = 10;
  a.created = 100;
  a.iops_fault = 7;
  HistoryInsertRow b = a;
  b.id = 11;
  BoundQuery q = build_history_insert(DbKind::Postgresql, {a, b});
  ASSERT_EQ(q.params.size(), 48u);
  EXPECT_EQ(q.params[2], SqlValue::Text("s1"));
  EXPECT_EQ(q.params[26], SqlValue::Text("s1"));
  EXPECT_EQ(q.params[23], SqlValue::Int(7));
  EXPECT_EQ(q.params[24], SqlValue::Int(11));
  EXPECT_EQ(q.sql.rfind("INSERT INTO tessorim2_history (id, created, server_id, cpu, cpu_limit, ", 0), 0u);
  EXPECT_NE(q.sql.find("VALUES ($1, $2, "), std::string::npos);
  EXPECT_NE(q.sql.find("$24), ($25, "), std::string::npos);
  EXPECT_EQ(q.sql.substr(q.sql.size() - 4), "$48)");

  DomainHistoryInsertRow d;
  d.server_id = "s";
  BoundQuery dq = build_domain_history_insert(DbKind::Sqlite, {d});
  EXPECT_EQ(dq.params.size(), 25u);
  EXPECT_EQ(dq.params[3], SqlValue::Text("s"));
  EXPECT_EQ(dq.sql.rfind("INSERT INTO tessorim2_history_domain (owner_uid, domain_id, created, server_id, cpu,", 0), 0u);
}

TEST(Dialect, X60ParamsInColumnOrder) {
  X60InsertRow r;
  r.id = 1;
  r.created = 2;
  r.server_id = "s";
  r.time = 3;
  r.cpu = 1.5;
  r.io = 2.5;
  r.mem = 3.5;
  r.memphy = 4.5;
  r.iops_fault = 9;
  std::vector<SqlValue> p;
  push_x60_params(p, r);
  ASSERT_EQ(p.size(), 25u);
  EXPECT_EQ(p[2], SqlValue::Text("s"));
  EXPECT_EQ(p[3], SqlValue::Int(3));
  EXPECT_EQ(p[4], SqlValue::Float(1.5));
  EXPECT_EQ(p[10], SqlValue::Float(2.5));
  EXPECT_EQ(p[13], SqlValue::Float(3.5));
  EXPECT_EQ(p[17], SqlValue::Float(4.5));
  EXPECT_EQ(p[24], SqlValue::Int(9));
}

TEST(Dialect, ApplyRowLimit) {
  struct Case {
    const char* sql;
    uint64_t cap;
    const char* out;
  } cases[] = {
      {"SELECT a FROM t;", 1, "SELECT a FROM t LIMIT 1"},
      {"  SELECT a FROM t ;;  ", 1, "SELECT a FROM t  LIMIT 1"},
      {"SELECT a FROM t limit 50 offset 5", 1, "SELECT a FROM t LIMIT 1 offset 5"},
      {"SELECT a FROM t LIMIT 0", 1, "SELECT a FROM t LIMIT 0"},
      {"SELECT a FROM t LIMIT 3", 10, "SELECT a FROM t LIMIT 3"},
  };
  for (const auto& c : cases) {
    auto r = apply_row_limit(c.sql, c.cap);
    ASSERT_TRUE(r.ok()) << c.sql;
    EXPECT_EQ(r.value(), c.out) << c.sql;
  }
  // A cap that cannot be applied is an error, never an unbounded query.
  for (const char* sql : {"SELECT a FROM t LIMIT ?", "SELECT a FROM t LIMIT $2", "SELECT a FROM t LIMIT -1",
                          "SELECT * FROM (SELECT a FROM t LIMIT 5) x WHERE a > 1"}) {
    auto r = apply_row_limit(sql, 1);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  }
}

TEST(Dialect, DuplicateIgnoringInsertPerBackend) {
  EXPECT_EQ(insert_ignoring_duplicates(DbKind::Sqlite, "t", "a, b", "(?, ?)"), "INSERT OR IGNORE INTO t (a, b) VALUES (?, ?)");
  EXPECT_EQ(insert_ignoring_duplicates(DbKind::Postgresql, "t", "a, b", "($1, $2)"),
            "INSERT INTO t (a, b) VALUES ($1, $2) ON CONFLICT DO NOTHING");
  EXPECT_EQ(insert_ignoring_duplicates(DbKind::Mysql, "t", "a, b", "(?, ?)"),
            "INSERT INTO t (a, b) VALUES (?, ?) ON DUPLICATE KEY UPDATE a = a");
}

// The forms the tools and plugins ask for instead of branching on the
// backend: SQLite has no built-in FLOOR, PostgreSQL no HEX, and MySQL gets
// its derived tables named without AS.
TEST(Dialect, FormsThatDifferPerBackend) {
  struct Case {
    DbKind kind;
    const char* bucket;
    const char* hex;
    const char* alias;
    const char* integer;
  };
  const Case cases[] = {
      {DbKind::Sqlite, "CAST(ts / 300 AS INTEGER) * 300", "HEX(user_name)", " AS combined", "INTEGER"},
      {DbKind::Mysql, "FLOOR(ts / 300) * 300", "HEX(user_name)", " combined", "SIGNED"},
      {DbKind::Postgresql, "FLOOR(ts / 300) * 300", "encode(convert_to(user_name, 'UTF8'), 'hex')", " AS combined",
       "INTEGER"},
  };
  for (const Case& c : cases) {
    const SqlDialect d(c.kind);
    EXPECT_EQ(d.time_bucket("ts", 300), c.bucket) << static_cast<int>(c.kind);
    EXPECT_EQ(d.hex_text("user_name"), c.hex) << static_cast<int>(c.kind);
    EXPECT_EQ(d.derived_table_alias("combined"), c.alias) << static_cast<int>(c.kind);
    EXPECT_EQ(d.integer_cast_type(), c.integer) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace tessorim
