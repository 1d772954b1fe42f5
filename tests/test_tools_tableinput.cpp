// velmora-init on a delimited table: the CSV dialects read to the same fields, the program's
// layout and codes go back to the file's columns and labels through columns.csv, every bad table
// is refused before anything is written, the types guess, and a start on the example table that
// velmora accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "data/TableInput.h"
#include "files/FileOps.h"
#include "simulate/Simulate.h"

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadText;
using velmora::testing::RunProgram;
using velmora::testing::StopText;
using velmora::testing::TempDir;
using velmora::testing::VelmoraArgs;
using velmora::testing::WriteText;

// Returns the last line that isn't empty, without its line end; the tests use it to take the
// command that velmora-init prints at the end of its output. Trailing newlines are passed over
// first: for "a\nbc\n\n" end is 3 and start is 1, so two characters from position 2 are returned,
// "bc".
std::string LastLine(const std::string& text) {
  const auto end = text.find_last_not_of('\n');
  const auto start = text.rfind('\n', end);
  // With a single line, rfind gives npos and start + 1 wraps round to 0, so the length comes out
  // as end + 1, the whole line. Empty text gives an empty string by the same wrap, since end + 1
  // is then 0 as well.
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// Each case spells the same three rows in another dialect, so one expected header and one set of
// rows serve them all. Only the line numbers differ from case to case, because they depend on how
// the file is laid out.
TEST(tools_TableInput, CsvDialectsReadToTheSameFields) {
  const std::vector<std::string> header = {"id", "label", "x"};
  // Fields are compared as text: "-2e1" stays as it is written, and the empty last field of row 2
  // is a field of its own, not a missing one. Row 2 also carries a line break inside its label.
  const std::vector<std::vector<std::string>> rows = {
      {"1", "a, b", "1.5"}, {"2", "say \"hi\"\nthere", ""}, {"3", "plain", "-2e1"}};
  const struct {
    const char* name;
    const char* file;
    char delimiter;
    std::string text;
    std::vector<int> lines;
  } cases[] = {
      {"LF, quoted delimiter, doubled quotes, line break in a field, empty last field",
       "t.csv",
       ',',
       "id,label,x\n1,\"a, b\",1.5\n2,\"say \"\"hi\"\"\nthere\",\n3,plain,-2e1\n",
       {2, 3, 5}},
      {"CR LF",
       "t.csv",
       ',',
       "id,label,x\r\n1,\"a, b\",1.5\r\n2,\"say \"\"hi\"\"\nthere\",\r\n3,plain,-2e1\r\n",
       {2, 3, 5}},
      {"byte-order mark, no line end at the end",
       "t.csv",
       ',',
       "\xEF\xBB\xBFid,label,x\n1,\"a, b\",1.5\n2,\"say \"\"hi\"\"\nthere\",\n3,plain,-2e1",
       {2, 3, 5}},
      {"every field quoted, blank lines, spaces around fields",
       "t.csv",
       ',',
       "\"id\" , \"label\",\"x\"\n\n 1 ,\"a, b\", 1.5\n2,\"say \"\"hi\"\"\nthere\",\"\"\n\r\n3, "
       "plain ,-2e1\n\n",
       {3, 4, 7}},
      {"tab-separated, named .tsv",
       "t.tsv",
       '\t',
       "id\tlabel\tx\n1\ta, b\t1.5\n2\t\"say \"\"hi\"\"\nthere\"\t\n3\tplain\t-2e1\n",
       {2, 3, 5}},
      {"semicolons",
       "t.txt",
       ';',
       "id;label;x\n1;a, b;1.5\n2;\"say \"\"hi\"\"\nthere\";\n3;plain;-2e1\n",
       {2, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string fn = (dir / c.file).string();
    WriteText(fn, c.text);
    // Only the semicolon case names its delimiter. The comma and tab cases pass no choice, so
    // TableDelimiter has to settle them from the file.
    const std::string option = c.delimiter == ';' ? ";" : "";
    EXPECT_EQ(TableDelimiter(fn, option), c.delimiter);
    // A delimiter that is named wins over what the file suggests: even t.csv gives a tab here. The
    // word "tab" stands for the character, which is awkward to type on a command line.
    EXPECT_EQ(TableDelimiter(fn, "tab"), '\t');
    const TextTable table = ReadTextTable(fn, c.delimiter);
    EXPECT_EQ(table.header, header);
    EXPECT_EQ(table.rows, rows);
    EXPECT_EQ(table.lines, c.lines);
    EXPECT_EQ(RowPlace(table, 1), fn + ", data row 2 (line " + std::to_string(c.lines[1]) + ")");
  }
}

// Goes round the whole loop: ReadObservedTable turns the file into codes in the program's column
// order, WriteTableFiles writes columns.csv, and each coded cell is then translated back through
// that file and compared with the text of the original field.
TEST(tools_TableInput, LayoutAndCodesGoBackToTheColumnsAndLabelsThroughColumnsCsv) {
  TempDir dir;
  // Columns out of the program's order; labels that need quoting; a numeric ordinal whose
  // order by value differs from its order as text; a missing value (row 3) and a level that no
  // kept row shows ("extreme"). The empty identifier of row 5 does not count: it is not used.
  WriteText(dir / "d.csv",
            "id,place,size,grade,weight,stage,mark\n"
            "a,\"Bay, north\",1.5,low,10,10,\"say \"\"x\"\"\"\n"
            "b,inland,2.5,high,12,2,y\n"
            "c,inland,,mid,11,3,y\n"
            "d,\" padded \",0.25,mid,9.5,3,\"say \"\"x\"\"\"\n"
            ",inland,3,low,13,2,y\n");
  // The levels cell is split at the bars after the CSV quoting is undone, so the cell for mark
  // gives the two levels y and say "x". Spaces around a bar don't belong to a level: "low | mid"
  // has to give "low" and "mid", or the values in the data would not match.
  WriteText(dir / "t.csv",
            "column,type,levels\n"
            "id,skip,\n"
            "place,nominal,\n"
            "size,continuous,\n"
            "grade,ordinal,low | mid|high|extreme\n"
            "weight,continuous,\n"
            "stage,ordinal,\n"
            "mark,nominal,\"y|say \"\"x\"\"\"\n");
  TableOptions options;
  options.types = (dir / "t.csv").string();
  const std::string data = (dir / "d.csv").string();
  const ObservedTable table = ReadObservedTable(data, options);

  // Columns are regrouped as continuous, then ordinal, then nominal, and keep the file's order
  // inside each group. The file has place before size and grade before weight, so both moves are
  // exercised.
  std::vector<std::string> order;
  for (const LayoutVariable& v : table.variables) order.push_back(v.column);
  EXPECT_EQ(order, (std::vector<std::string>{"size", "weight", "grade", "stage", "place", "mark"}));
  // CnsIndx and OrdIndx are running ends of the groups, not sizes: columns 0 and 1 are continuous,
  // 2 and 3 ordinal, and 4 onwards nominal.
  EXPECT_EQ(table.CnsIndx, 2);
  EXPECT_EQ(table.OrdIndx, 4);
  EXPECT_EQ(table.rows_read, 5);
  // Dropped rows are numbered from 1 as data rows of the file, header not counted. Row 3 goes
  // because its size is empty, while rows_read still counts it.
  EXPECT_EQ(table.dropped_rows, (std::vector<int>{3}));
  EXPECT_EQ(table.skipped, (std::vector<std::string>{"id"}));
  // Exactly one note is expected. Dropping row 3 takes away one "mid" and one stage 3, but row 4
  // shows both again, so only "extreme" is left without a row.
  ASSERT_EQ(table.notes.size(), 1u);
  EXPECT_NE(table.notes[0].find("column \"grade\" (ordinal): no complete row shows the level "
                                "\"extreme\""),
            std::string::npos)
      << table.notes[0];
  // Codes: levels in their order, numbers by value (2 < 3 < 10), nominal by first appearance
  // unless levels are given.
  EXPECT_EQ(table.variables[2].labels, (std::vector<std::string>{"low", "mid", "high"}));
  EXPECT_EQ(table.variables[3].labels, (std::vector<std::string>{"2", "3", "10"}));
  // Spaces inside quotes are part of the label, so " padded " keeps its blanks; the dialect test
  // above shows that spaces outside quotes are removed.
  EXPECT_EQ(table.variables[4].labels,
            (std::vector<std::string>{"Bay, north", "inland", " padded "}));
  // The levels listed in the types table decide the order here: "y" comes first although the first
  // data row holds the other label.
  EXPECT_EQ(table.variables[5].labels, (std::vector<std::string>{"y", "say \"x\""}));

  // Back through columns.csv to the original labels, row by row.
  WriteTableFiles(table, (dir / "run").string());
  EXPECT_EQ(ReadText(dir / "run/dropped_rows.txt"), "3\n");
  const TextTable columns = ReadTextTable((dir / "run/columns.csv").string(), ',');
  ASSERT_EQ(columns.header,
            (std::vector<std::string>{"variable", "column", "type", "code", "label"}));
  // Two lookups built from columns.csv: variable number to column name, and (variable, code) to
  // label. Variables are numbered from 1 in the file, hence the j + 1 when the matrix columns are
  // looked up below.
  std::map<int, std::string> column_of;
  std::map<std::pair<int, int>, std::string> label_of;
  for (const auto& row : columns.rows) {
    const int variable = std::stoi(row[0]);
    column_of[variable] = row[1];
    // A continuous variable has no codes, so its code and label cells must be empty; calling stoi
    // on such a cell would throw. Every other type has a number in the code cell.
    if (row[2] == "continuous") {
      EXPECT_EQ(row[3], "");
      EXPECT_EQ(row[4], "");
    } else {
      label_of[{variable, std::stoi(row[3])}] = row[4];
    }
  }
  // Six of the seven columns are modelled. The skipped id must not appear in columns.csv, or the
  // numbers would no longer match the columns of Y.
  ASSERT_EQ(column_of.size(), 6u);
  const TextTable original = ReadTextTable(data, ',');
  // Positions from 0 of the rows that stay, so data row 3, at index 2, is left out. Row i of Y is
  // row kept[i] of the file: i = 2 is file row index 3, the one with " padded ".
  const std::vector<std::size_t> kept = {0, 1, 3, 4};
  ASSERT_EQ(table.Y.rows(), 4);
  // j runs over the program's columns and c is the place of the same column in the file, found by
  // name. For j = 0 the name is "size" and c is 2.
  for (int j = 0; j < table.Y.cols(); ++j) {
    const auto c = static_cast<std::size_t>(
        std::find(original.header.begin(), original.header.end(), column_of[j + 1]) -
        original.header.begin());
    for (int i = 0; i < table.Y.rows(); ++i) {
      const std::string& field = original.rows[kept[static_cast<std::size_t>(i)]][c];
      if (j < table.CnsIndx) {
        // Continuous values have to survive unscaled and exactly, so they are compared with == on
        // doubles and not within a tolerance.
        EXPECT_EQ(table.Y[i][j], std::stod(field)) << i << " " << j;
      } else {
        // Y holds codes as doubles, so the code is cast back to an integer for the lookup. A code
        // that columns.csv does not list would get an empty label from operator[], which differs
        // from the field and fails the check.
        const std::pair<int, int> code(j + 1, static_cast<int>(table.Y[i][j]));
        EXPECT_EQ(label_of[code], field) << i << " " << j;
      }
    }
  }

  // A column left out of the types table is refused, or left out with --ignore-unlisted.
  WriteText(dir / "t.csv", "column,type\nsize,continuous\nweight,continuous\n");
  // The types file is rewritten under the same path, so options needs no change. Its header has no
  // levels column, which is accepted when no column needs levels. The message names each unlisted
  // column at once, in the file's order.
  EXPECT_NE(StopText([&] {
              ReadObservedTable(data, options);
            }).find("the columns \"id\", \"place\", \"grade\", \"stage\", \"mark\" are not in"),
            std::string::npos);
  options.ignore_unlisted = true;
  const ObservedTable two = ReadObservedTable(data, options);
  EXPECT_EQ(two.variables.size(), 2u);
  // Row 3 is still dropped, because size is one of the two columns that remain and is empty there.
  EXPECT_EQ(two.dropped_rows, (std::vector<int>{3}));
}

// Runs the real program once for each bad input, in a fresh folder. A refusal must give a failing
// status, one line on standard error with the expected text, nothing on standard output and no run
// folder. The sound table at the end shows that the refusals come from the changes made in the
// cases.
TEST(tools_TableInputProgram, BadTablesAreRefusedWithAMessageAndNothingWritten) {
  // The sound data on which the cases are built. With the types below, every row is complete, size
  // varies and place shows two categories, so a case that changes one thing is refused for that
  // thing alone.
  const std::string data =
      "id,size,grade,place\n"
      "1,1.5,low,north\n"
      "2,2.5,high,south\n"
      "3,0.5,mid,south\n"
      "4,3.5,low,north\n";
  const std::string types =
      "column,type,levels\nid,skip,\nsize,continuous,\ngrade,ordinal,low|mid|high\nplace,nominal,"
      "\n";
  const struct {
    const char* name;
    // Some tables are bad only once rows are dropped. With sizes 1.5, 2.5 and 1.5, row 2 lacks its
    // place, so the two rows left both hold 1.5. In the -99 case the refusal is about place: row 2
    // is the only "south", and it goes only if -99 is taken as missing.
    std::string data;
    std::string types;
    // Options and values in pairs. An option that the common command already has gets the new
    // value; any other is added at the end.
    std::vector<std::string> extra;
    const char* message;
  } cases[] = {
      {"a word in a continuous column",
       "id,size,grade,place\n1,1.5,low,north\n2,big,high,south\n3,0.5,mid,south\n",
       types,
       {},
       "d.csv, data row 2 (line 3), column \"size\" (continuous): \"big\" is not a number"},
      {"not finite",
       "id,size,grade,place\n1,1.5,low,north\n2,inf,high,south\n3,0.5,mid,south\n",
       types,
       {},
       "column \"size\" (continuous): \"inf\" is not a finite number; if it marks a missing value, "
       "pass --na-values inf"},
      {"too many fields",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,south,x\n",
       types,
       {},
       "d.csv, data row 2 (line 3): 5 fields, but the header has 4 names"},
      {"too few fields",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high\n",
       types,
       {},
       "d.csv, data row 2 (line 3): 3 fields, but the header has 4 names"},
      {"a quote out of place",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,\"south\"x\n",
       types,
       {},
       "d.csv, line 3: a quote out of place"},
      {"a quoted field never closed",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,\"south\n3,1,low,north\n",
       types,
       {},
       "d.csv, line 3: a quoted field that starts on this line is never closed"},
      {"a repeated header name",
       "id,size,grade,size\n1,1.5,low,north\n",
       types,
       {},
       "d.csv, line 1 (the header): the name \"size\" is given to columns 2 and 4"},
      {"an empty header name",
       "id,,grade,place\n1,1.5,low,north\n",
       types,
       {},
       "d.csv, line 1 (the header): column 2 has no name"},
      {"an empty data file", "", types, {}, "d.csv is empty: a header row is needed"},
      {"no data rows", "id,size,grade,place\n", types, {}, "d.csv has a header but no data rows"},
      {"an unknown type word",
       data,
       "column,type,levels\nid,skip,\nsize,numeric,\ngrade,ordinal,low|mid|high\nplace,nominal,\n",
       {},
       "t.csv, data row 2 (line 3), column \"size\": \"numeric\" is not a column type; the types "
       "are continuous, ordinal, nominal, skip and id"},
      {"a repeated id, in a row that is dropped too",
       "id,size,grade,place\n1,1.5,low,north\n2,,high,south\n2,0.5,mid,south\n",
       "column,type,levels\nid,id,\nsize,continuous,\ngrade,ordinal,low|mid|high\nplace,nominal,\n",
       {},
       "d.csv, data row 3 (line 4), column \"id\" (id): the id \"2\" is also that of data row 2"},
      {"an empty id",
       "id,size,grade,place\n1,1.5,low,north\n,2.5,high,south\n3,0.5,mid,south\n",
       types,
       {"--id", "id"},
       "d.csv, data row 2 (line 3), column \"id\" (id): the id is missing"},
      {"two id columns",
       data,
       "column,type,levels\nid,id,\nsize,continuous,\ngrade,ordinal,low|mid|high\nplace,id,\n",
       {},
       "d.csv: the columns \"id\" and \"place\" are both given as the id column"},
      {"--id of a modelled column",
       data,
       types,
       {"--id", "size"},
       "--id size: t.csv, data row 2 (line 3) gives the column the type continuous"},
      {"--id of no column", data, types, {"--id", "code"}, "--id code: d.csv has no column"},
      {"a types column not in the data",
       data,
       types + "colour,nominal,\n",
       {},
       "t.csv, data row 5 (line 6): the column \"colour\" is not in the header of d.csv"},
      {"a data column not in the types",
       data,
       "column,type,levels\nsize,continuous,\ngrade,ordinal,low|mid|high\nplace,nominal,\n",
       {},
       "d.csv: the column \"id\" is not in t.csv; give each a row there (the type skip leaves a "
       "column out), or pass --ignore-unlisted"},
      {"a types column listed twice",
       data,
       types + "size,continuous,\n",
       {},
       "t.csv, data row 5 (line 6): the column \"size\" is listed again (first in data row 2)"},
      {"a wrong types header",
       data,
       "name,type\nsize,continuous\n",
       {},
       "t.csv: the header is \"name,type\"; a column-types table has the header "
       "column,type,levels"},
      {"levels for a continuous column",
       data,
       "column,type,levels\nid,skip,\nsize,continuous,1|2\ngrade,ordinal,low|mid|high\nplace,"
       "nominal,\n",
       {},
       "column \"size\": levels are given for a continuous column"},
      {"a level listed twice",
       data,
       "column,type,levels\nid,skip,\nsize,continuous,\ngrade,ordinal,low|mid|low|high\nplace,"
       "nominal,\n",
       {},
       "column \"grade\": the level \"low\" is listed twice"},
      {"a data level that the levels do not list",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,top,south\n3,0.5,mid,south\n",
       types,
       {},
       "d.csv, data row 2 (line 3), column \"grade\" (ordinal): \"top\" is not one of the levels "
       "low|mid|high that t.csv lists"},
      {"an ordinal of words without levels",
       data,
       "column,type,levels\nid,skip,\nsize,continuous,\ngrade,ordinal,\nplace,nominal,\n",
       {},
       "d.csv, data row 1 (line 2), column \"grade\" (ordinal): \"low\" is not a number, and the "
       "order of categories that are words cannot be guessed"},
      {"constant after dropping the incomplete rows",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,\n3,1.5,mid,south\n",
       types,
       {},
       "d.csv, column \"size\" (continuous): every one of the 2 complete rows holds 1.5"},
      {"one category after dropping the incomplete rows",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,north\n3,0.5,NA,south\n",
       types,
       {},
       "d.csv, column \"place\" (nominal): the 2 complete rows show only the category "
       "\"north\""},
      {"a marker given as missing",
       "id,size,grade,place\n1,1.5,low,north\n2,-99,high,south\n3,0.5,mid,north\n",
       types,
       {"--na-values", "x,-99"},
       "d.csv, column \"place\" (nominal): the 2 complete rows show only the category"},
      {"fewer than two complete rows",
       "id,size,grade,place\n1,1.5,low,north\n2,,high,south\n3,0.5,,south\n",
       types,
       {},
       "d.csv: 2 of the 3 data rows have a missing value in a column used, which leaves 1"},
      {"fewer complete rows than groups",
       data,
       types,
       {"--G", "5"},
       "d.csv: 4 complete data rows are fewer than --G 5 groups"},
      {"nothing to model",
       data,
       "column,type\nid,skip\nsize,skip\ngrade,skip\nplace,skip\n",
       {},
       "t.csv gives no column the type continuous, ordinal or nominal"},
      {"a column with every value missing, kept",
       "id,size,grade,place\n1,,low,north\n2,NA,high,south\n3,,mid,south\n4,,low,north\n",
       types,
       {"--missing", "keep"},
       "d.csv, column \"size\" (continuous): every value is missing; give it the type skip"},
      {"one category among the observed rows, kept",
       "id,size,grade,place\n1,1.5,low,north\n2,2.5,high,\n3,0.5,mid,north\n4,3.5,low,NA\n",
       types,
       {"--missing", "keep"},
       "d.csv, column \"place\" (nominal): the 2 observed rows show only the category "
       "\"north\""},
      {"a bad delimiter",
       data,
       types,
       {"--delimiter", "ab"},
       "--delimiter \"ab\": give one character other than a quote, or tab"},
      {"a layout option beside --types", data, types, {"--N", "4"}, "--N excludes --types"},
      {"a missing types file",
       data,
       "",
       {"--types", "none.csv"},
       "Cannot read none.csv: it is missing or not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir / "d.csv", c.data);
    // The case of the missing types file leaves types empty, so t.csv is not written, and its
    // --types points to a name that does not exist either.
    if (!c.types.empty()) WriteText(dir / "t.csv", c.types);
    std::vector<std::string> args = {"--data", "d.csv", "--types",   "t.csv",
                                     "--G",    "2",     "--run-dir", "run"};
    // Steps two at a time through the option and value pairs. {"--G", "5"} finds --G in args and
    // overwrites the "2" after it, so the option is not given twice; {"--id", "id"} is not found
    // and is appended.
    for (std::size_t k = 0; k + 1 < c.extra.size(); k += 2) {
      const auto given = std::find(args.begin(), args.end(), c.extra[k]);
      if (given != args.end()) {
        given[1] = c.extra[k + 1];
      } else {
        args.insert(args.end(), {c.extra[k], c.extra[k + 1]});
      }
    }
    // The program is started in the temporary folder, so the relative names d.csv, t.csv and run
    // are resolved there and the messages show them without a path.
    const auto result = RunProgram("tools/velmora-init", args, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
    // One newline in all: the refusal is a single line, with no usage text or second error after
    // it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
    // The run folder itself must be absent, not merely empty, so every check has to come before
    // the folder is made.
    EXPECT_FALSE(fs::exists(dir / "run"));
  }

  // The good table passes; a run folder that already holds a column table is left as it is.
  TempDir dir;
  WriteText(dir / "d.csv", data);
  WriteText(dir / "t.csv", types);
  const std::vector<std::string> args = {"--data", "d.csv", "--types",   "t.csv",
                                         "--G",    "2",     "--run-dir", "run"};
  ASSERT_EQ(RunProgram("tools/velmora-init", args, dir.path()).status, 0);
  // The file is written even when no row is dropped; it is then empty.
  EXPECT_EQ(ReadText(dir / "run/dropped_rows.txt"), "");
  // Without an id column the ids are the data rows.
  EXPECT_EQ(ReadText(dir / "run/ids.csv"), "row,observation,id\n1,1,1\n2,2,2\n3,3,3\n4,4,4\n");
  EXPECT_FALSE(fs::exists(dir / "run/id_column.txt"));
  // Input and Output are removed so that columns.csv is the only thing left that can stop the
  // second run. Its content is replaced by a marker, which shows afterwards whether the file was
  // written again.
  fs::remove_all(dir / "run/Input");
  fs::remove_all(dir / "run/Output");
  WriteText(dir / "run/columns.csv", "kept\n");
  const auto again = RunProgram("tools/velmora-init", args, dir.path());
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("run/columns.csv already exists"), std::string::npos) << again.err;
  EXPECT_EQ(ReadText(dir / "run/columns.csv"), "kept\n");
  // The refusal has to come before the start state is written, or a new Input would stand beside a
  // column table that does not belong to it.
  EXPECT_FALSE(fs::exists(dir / "run/Input"));
}

// Three sources for the ids, tried in the same folder as files are added: with no file the ids are
// 1 to N, with dropped_rows.txt they are the numbers of the rows kept, and ids.csv, once present,
// takes precedence over both.
TEST(tools_TableInput, ObservationIdsOfAnEarlierRunFolderAreItsDataRows) {
  TempDir dir;
  EXPECT_EQ(ReadObservationIds(dir.path().string(), 2), (std::vector<std::string>{"1", "2"}));
  WriteText(dir / "dropped_rows.txt", "1\n3\n4\n");
  // Three ids are wanted and rows 1, 3 and 4 are gone, so counting on past the gaps gives 2, 5 and
  // 6.
  EXPECT_EQ(ReadObservationIds(dir.path().string(), 3), (std::vector<std::string>{"2", "5", "6"}));
  WriteText(dir / "ids.csv", "row,observation,id\n1,2,a\n2,NA,b\n3,1,\"c, d\"\n");
  // The ids are placed by the observation column, not by their order in the file: observation 1 is
  // "c, d" from the last line and observation 2 is "a" from the first. The row marked NA was
  // dropped and gives no id.
  EXPECT_EQ(ReadObservationIds(dir.path().string(), 2), (std::vector<std::string>{"c, d", "a"}));
  // The number of observations in ids.csv must equal the N asked for; a folder that disagrees with
  // the run is refused, not filled up or cut.
  EXPECT_NE(StopText([&] {
              ReadObservationIds(dir.path().string(), 3);
            }).find("ids.csv gives the ids of 2 observations, but the run has N 3"),
            std::string::npos);
}

// Each column is made to call for a different guess, and the proposal is compared whole. Running
// the guess again checks that a file the user may have edited is not replaced.
TEST(tools_TableInputProgram, GuessTypesProposesATableAndNeverOverwritesOne) {
  TempDir dir;
  std::string data = "name,height,stage,colour,rownum,same,sparse\n";
  const char* colours[] = {"red", "blue", "red, dark", "blue"};
  // Twelve rows: name and rownum differ in every row, height has a decimal part (row i = 11 gives
  // 183.1), stage cycles through 1, 2 and 3, and same holds one value. colour has three distinct
  // values, one with a comma. sparse is NA in 6 of the 12 rows, which must neither count as a
  // category nor rule the column out.
  for (int i = 0; i < 12; ++i) {
    data += "n" + std::to_string(i) + "," + std::to_string(150 + 3 * i) + "." +
            std::to_string(i % 10) + "," + std::to_string(1 + i % 3) + ",\"" + colours[i % 4] +
            "\"," + std::to_string(i + 1) + ",k," +
            (i % 5 == 0   ? "a"
             : i % 5 == 1 ? "b"
                          : "NA") +
            "\n";
  }
  WriteText(dir / "d.csv", data);
  const auto result = RunProgram("tools/velmora-init", {"--guess-types", "d.csv"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.out;
  // The counts cover all seven columns: height; stage; colour and sparse; rownum and same; name.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
            "Proposed column types of d.csv written to d.types.csv: 1 continuous, 1 ordinal, 2 "
            "nominal, 2 skip, 1 id.");
  // The first identifier holds the ids; a second one is skipped.
  EXPECT_EQ(ReadText(dir / "d.types.csv"),
            "column,type,levels\n"
            "name,id,\n"
            "height,continuous,\n"
            "stage,ordinal,\n"
            "colour,nominal,\"red|blue|red, dark\"\n"
            "rownum,skip,\n"
            "same,skip,\n"
            "sparse,nominal,a|b\n");
  // The report also gives the reason for each guess. rownum would otherwise pass for a numeric
  // variable, and it is skipped as a run of row numbers.
  EXPECT_NE(result.out.find("  rownum  skip        row numbers: an identifier"), std::string::npos)
      << result.out;

  // A second guess leaves the proposal as it is; --types names another file.
  WriteText(dir / "d.types.csv", "edited\n");
  const auto again = RunProgram("tools/velmora-init", {"--guess-types", "d.csv"}, dir.path());
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("d.types.csv already exists and is left as it is"), std::string::npos)
      << again.err;
  EXPECT_EQ(ReadText(dir / "d.types.csv"), "edited\n");
  // d.types.csv still exists at this point, so success shows that only the file about to be
  // written is checked.
  ASSERT_EQ(RunProgram("tools/velmora-init", {"--guess-types", "d.csv", "--types", "other.csv"},
                       dir.path())
                .status,
            0);
  EXPECT_TRUE(fs::exists(dir / "other.csv"));
}

// Starts velmora-init twice on the same simulated values, once from the numeric file with the
// layout given as options and once from a CSV with a types table, and requires the same layout
// options and the same start files.
TEST(tools_TableInputProgram, ATableOfTheProgramsCodesGivesTheStateOfTheNumericFile) {
  // The simulated data as a table whose columns are grouped the other way round (nominal,
  // ordinal, continuous), each type in its order: the start must be the numeric file's.
  SimulateOptions sim;
  sim.N = 40;
  sim.J = 9;
  sim.CnsIndx = 2;
  sim.OrdIndx = 5;
  sim.G = 3;
  // One entry for each nominal column, and there are J - OrdIndx = 9 - 5 = 4 of them.
  sim.Knom = {2, 3, 5, 4};
  TempDir dir;
  const SimulatedSet set = SimulateData(sim);
  WriteSimulatedSet(set, (dir / "sim").string());
  // Program columns in the order the CSV gets them. Counted from 1 as in the names, the header
  // reads v6 to v9, v3 to v5, v1, v2. Order within a type is kept, since the program regroups by
  // type but does not sort within one.
  std::vector<int> order;
  for (int j = sim.OrdIndx; j < sim.J; ++j) order.push_back(j);
  for (int j = sim.CnsIndx; j < sim.OrdIndx; ++j) order.push_back(j);
  for (int j = 0; j < sim.CnsIndx; ++j) order.push_back(j);
  std::string csv, types = "column,type,levels\n";
  for (int j : order) {
    csv += (csv.empty() ? "v" : ",v") + std::to_string(j + 1);
    // The types follow from the same two bounds the simulation used. The ordinal columns need no
    // levels because their categories are numbers, which can be ordered by value.
    types += "v" + std::to_string(j + 1) + "," +
             (j < sim.CnsIndx   ? "continuous"
              : j < sim.OrdIndx ? "ordinal"
                                : "nominal") +
             ",\n";
  }
  csv += "\n";
  for (int i = 0; i < sim.N; ++i) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0) csv += ",";
      // Both Y.txt files are compared as text below, so each value must come back from the CSV as
      // the same double.
      AppendDouble(csv, set.Y[i][order[k]]);
    }
    csv += "\n";
  }
  WriteText(dir / "sim.csv", csv);
  WriteText(dir / "types.csv", types);
  const auto numeric = RunProgram("tools/velmora-init",
                                  {"--data", "sim/Y.txt", "--N", "40", "--J", "9", "--CnsIndx", "2",
                                   "--OrdIndx", "5", "--G", "3", "--run-dir", "numeric"},
                                  dir.path());
  ASSERT_EQ(numeric.status, 0) << numeric.out;
  const auto table = RunProgram(
      "tools/velmora-init",
      {"--data", "sim.csv", "--types", "types.csv", "--G", "3", "--run-dir", "table"}, dir.path());
  ASSERT_EQ(table.status, 0) << table.out;
  // Cuts the model options out of the printed command, from " --N" up to the redirection. The
  // folders before that and the log name after it differ between the two runs by design.
  const auto layout = [](const std::string& line) {
    return line.substr(line.find(" --N"), line.find(" > ") - line.find(" --N"));
  };
  EXPECT_EQ(layout(LastLine(table.out)), layout(LastLine(numeric.out)));
  // Equal Y.txt also means that nominal categories that are numbers already keep their codes,
  // whatever order they first appear in. The other files depend on the data, so they could differ
  // if the columns were put back in another order.
  for (const char* file : {"Y.txt", "Z.txt", "theta.txt", "InvPsi.txt", "pi.txt", "ind.txt",
                           "ng.txt", "lambda.txt", "Gamma.txt"}) {
    EXPECT_EQ(ReadText(dir / "table/Input" / file), ReadText(dir / "numeric/Input" / file)) << file;
  }
}

// Takes the shipped example through the path a user follows: velmora-init writes the state and
// prints a command, and velmora is then given that command's own arguments.
TEST(tools_TableInputProgram, TheExampleTableStartsAStateThatVelmoraAccepts) {
  TempDir dir;
  const fs::path examples = fs::path(VELMORA_SOURCE_DIR) / "examples";
  const auto result = RunProgram(
      "tools/velmora-init",
      {"--data", (examples / "mixed.csv").string(), "--types",
       (examples / "mixed-types.csv").string(), "--G", "3", "--Q", "2", "--run-dir", "run"},
      dir.path());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("57 of 60 data rows used; 3 dropped for a missing value in mass_g (1), "
                            "grade (1), sex (1)"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(ReadText(dir / "run/dropped_rows.txt"), "7\n23\n41\n");
  // The ids of the id column, the dropped rows' too; observations count the rows kept.
  const std::string ids = ReadText(dir / "run/ids.csv");
  // Row 7 is dropped, so it has NA for its observation and each later row is numbered one lower:
  // row 8 is observation 7. After rows 23 and 41 the gap is three, which makes row 60 observation
  // 57.
  EXPECT_EQ(ids.substr(0, ids.find("9,8,P009")),
            "row,observation,id\n1,1,P001\n2,2,P002\n3,3,P003\n4,4,P004\n5,5,P005\n6,6,P006\n"
            "7,NA,P007\n8,7,P008\n");
  EXPECT_NE(ids.find("\n60,57,P060\n"), std::string::npos);
  EXPECT_EQ(ReadText(dir / "run/id_column.txt"), "id\n");
  // The vector starts at 0, so index 56 is observation 57, the last one kept.
  EXPECT_EQ(ReadObservationIds((dir / "run").string(), 57)[56], "P060");
  EXPECT_EQ(LastLine(result.out), std::string(VELMORA_BINARY_DIR) +
                                      "/src/velmora --input-dir run/Input --output-dir run/Output "
                                      "--N 57 --J 7 --D 8 --Q 2 --G 3 --CnsIndx 3 --OrdIndx 5 "
                                      "--allocation marginal --adapt-proposals --alpha 1 --seed 1 "
                                      "> run/velmora.log");
  // The arguments are taken from the printed line and not written out again, so the test also
  // shows that the command can be used as it stands. Its paths are relative, hence the run in dir.
  std::vector<std::string> args = VelmoraArgs(LastLine(result.out));
  args.insert(args.begin(), "--check");
  const auto check = RunProgram("src/velmora", args, dir.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // --check reads and judges the state without sampling, so the Output folder that velmora-init
  // made has to stay empty.
  EXPECT_TRUE(fs::is_empty(dir / "run/Output"));
}

// Follows the three missing cells of the example through the whole chain: velmora-init keeps them
// as NA, velmora draws them, and velmora-summary reports them under the table's own ids, names and
// labels.
TEST(tools_TableInputProgram, MissingValuesKeptAreDrawnAndSummarisedWithTheirNamesAndLabels) {
  TempDir dir;
  const fs::path examples = fs::path(VELMORA_SOURCE_DIR) / "examples";
  const auto init = RunProgram("tools/velmora-init",
                               {"--data", (examples / "mixed.csv").string(), "--types",
                                (examples / "mixed-types.csv").string(), "--G", "3", "--Q", "2",
                                "--missing", "keep", "--run-dir", "run"},
                               dir.path());
  ASSERT_EQ(init.status, 0) << init.out;
  EXPECT_NE(init.out.find("60 of 60 data rows used; missing values kept as NA in mass_g (1), "
                          "grade (1), sex (1)"),
            std::string::npos)
      << init.out;
  EXPECT_EQ(ReadText(dir / "run/dropped_rows.txt"), "");
  std::vector<std::string> args = VelmoraArgs(LastLine(init.out));
  ASSERT_FALSE(args.empty()) << init.out;
  EXPECT_NE(std::find(args.begin(), args.end(), "60"), args.end());  // --N 60

  // --check goes into a copy, because args is used again below for the run that really samples.
  std::vector<std::string> check = args;
  check.push_back("--check");
  const auto checked = RunProgram("src/velmora", check, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find("Missing entries (NA) in run/Input/Y.txt: 1 continuous, 1 ordinal, 1 "
                             "nominal.\n"),
            std::string::npos)
      << checked.out;

  *(std::find(args.begin(), args.end(), "--seed") + 1) = "3";
  // A short chain is enough: the checks below are about names, labels, units and shares that add
  // up, not about how good the estimates are.
  args.insert(args.end(), {"--Burnin", "20", "--MaxIter", "20", "--Thin", "2"});
  const auto run = RunProgram("src/velmora", args, dir.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto summary = RunProgram("tools/velmora-summary",
                                  {"--output-dir", "run/Output", "--write-dir", "sum"}, dir.path());
  ASSERT_EQ(summary.status, 0) << summary.out;
  EXPECT_NE(summary.out.find("Missing entries: 3 in the data (continuous 1, ordinal 1, nominal "
                             "1), drawn in every sweep"),
            std::string::npos)
      << summary.out;
  // One line per continuous entry, one per category of a categorical one, in the data's names,
  // labels and units; rows 7, 23 and 41 of the table (no row dropped).
  const TextTable imputed = ReadTextTable((dir / "sum/imputed.csv").string(), ',');
  EXPECT_EQ(imputed.header, (std::vector<std::string>{"observation", "id", "variable", "name",
                                                      "type", "category", "label", "value"}));
  std::map<std::string, double> share_sum;
  std::map<std::string, std::set<std::string>> labels;
  // Gathers the lines by entry. share_sum holds the total of the shares of an entry's categories,
  // and labels holds the categories it was reported with.
  for (const auto& row : imputed.rows) {
    // The id column's value is the table's: P007 is data row 7.
    EXPECT_EQ(row[1], "P0" + std::string(row[0].size() == 1 ? "0" : "") + row[0]);
    // The key joins observation, name and type, for example "7 mass_g continuous", so all category
    // lines of one missing cell fall together.
    const std::string entry = row[0] + " " + row[3] + " " + row[4];
    const double value = std::stod(row[7]);
    if (row[4] == "continuous") {
      EXPECT_EQ(row[5], "NA");
      // The wide range from 1000 to 10000 only tells the data's own scale from a standardised one,
      // where values would lie near 0.
      EXPECT_GT(value, 1000.0) << "mass_g in grams";
      EXPECT_LT(value, 10000.0);
      // A continuous value is no share, so its total is set to 1 to let the common check below
      // pass for it too.
      share_sum[entry] = 1.0;
    } else {
      share_sum[entry] += value;
      labels[entry].insert(row[6]);
    }
  }
  std::vector<std::string> entries;
  // The map sorts its keys as text, so the entry of row 7 comes after those of 23 and 41 in the
  // expected list.
  for (const auto& [entry, total] : share_sum) {
    entries.push_back(entry);
    EXPECT_NEAR(total, 1.0, 1e-12) << entry;
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"23 sex nominal", "41 grade ordinal",
                                               "7 mass_g continuous"}));
  // Every category must have its line, under its label from the table and not its code.
  EXPECT_EQ(labels["41 grade ordinal"], (std::set<std::string>{"mild", "moderate", "severe"}));
  EXPECT_EQ(labels["23 sex nominal"], (std::set<std::string>{"female", "male"}));
}

}  // namespace
}  // namespace velmora::tools
