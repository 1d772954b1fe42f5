/*
 * Turns a delimited table with a header, together with a table of column types, into the numeric
 * matrix of the model and the files that trace its rows and codes back to the source.
 * ReadTextTable does the parsing for both tables; ReadObservedTable then matches types to columns,
 * settles the ids, orders the columns, validates fields, drops or keeps incomplete rows, and
 * recodes categories. The writing functions store the result in the run folder, from which
 * ReadObservationIds reads the ids again. A separate path, RunGuessTypes, proposes a column-types
 * table from the data alone.
 */
#include "data/TableInput.h"

#include <csv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "common/Csv.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

/// The largest number of categories that velmora-init takes for one variable.
constexpr int kMaxCategories = 1000;
/// The guess takes whole numbers with at most this many distinct values for an ordinal code.
constexpr std::size_t kMaxGuessedOrdinal = 10;
/// The guess takes a column whose values all differ for an identifier from this many rows on.
constexpr std::size_t kMinIdentifierRows = 10;

/// A libcsv parser, freed when it goes.
class CsvParser {
 public:
  CsvParser(unsigned char options, char delimiter) {
    // csv_init reports failure by a nonzero result, and the parser must not be used after that.
    if (csv_init(&parser_, options) != 0) StopAllocation();
    csv_set_delim(&parser_, static_cast<unsigned char>(delimiter));
  }
  ~CsvParser() { csv_free(&parser_); }
  // The C struct holds a pointer to its own buffer, so a copied wrapper would free the same buffer
  // a second time.
  CsvParser(const CsvParser&) = delete;
  CsvParser& operator=(const CsvParser&) = delete;
  csv_parser* get() { return &parser_; }

 private:
  csv_parser parser_{};
};

/// What libcsv's callbacks collect: every record with the line it starts on. The callbacks run
/// inside the C library, so they only collect; every check comes after the parse.
struct CsvRecords {
  // records and lines run in parallel: lines[r] is the line on which records[r] starts, the header
  // included.
  std::vector<std::vector<std::string>> records;
  std::vector<int> lines;
  // The fields of the record being parsed, moved into records when the record ends.
  std::vector<std::string> current;
  int current_line = 0;
  // ReadTextTable sets this at the first line of a record and OnCsvRecordEnd clears it. It stays
  // true across a line end only while a quoted field is still open.
  bool in_record = false;
};

// With CSV_EMPTY_IS_NULL the library passes a null pointer for an unquoted empty field. A
// std::string must not be built from null, so such a field becomes an empty string, the same as a
// quoted empty one.
void OnCsvField(void* field, std::size_t length, void* data) {
  auto* collected = static_cast<CsvRecords*>(data);
  if (field == nullptr) length = 0;
  collected->current.emplace_back(field == nullptr ? "" : static_cast<const char*>(field), length);
}

void OnCsvRecordEnd(int, void* data) {
  auto* collected = static_cast<CsvRecords*>(data);
  collected->records.push_back(std::move(collected->current));
  collected->lines.push_back(collected->current_line);
  // A moved-from vector has no guaranteed content, so it is cleared before the next record is
  // collected in it.
  collected->current.clear();
  collected->in_record = false;
}

std::string ReadWholeFile(const std::string& fn) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec))
    StopRunF("Cannot read %s: it is missing or not a file.\n", fn.c_str());
  // Binary mode keeps every \r and \n as it is in the file, so that the line splitting in
  // ReadTextTable sees the real line ends.
  std::ifstream in(fn, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) StopRunF("Cannot read %s.\n", fn.c_str());
  return text;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

/// x from the whole of `text` (a leading + allowed); false when `text` is not one number.
bool ParseNumber(std::string_view text, double& x) {
  // std::from_chars does not accept a leading plus, so it is taken off first. The text "+-5" keeps
  // its plus and is refused rather than read as −5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, x);
  // Both conditions are needed: "1.5abc" parses without an error but stops early, and "1e999" is
  // consumed whole but gives a range error. Words such as inf and nan do pass, so callers that
  // need a finite number must test for it.
  return error == std::errc() && stop == end;
}

// The comparison is exact and case-sensitive: "NA" is missing without being listed, while "na" or
// "-99" is missing only when na_values holds it.
bool IsMissing(const std::string& field, const std::vector<std::string>& na_values) {
  return IsBlank(field) || field == "NA" ||
         std::find(na_values.begin(), na_values.end(), field) != na_values.end();
}

// The bar is the separator that ReadColumnTypes splits at, so the joined text reads back as the
// same list only if no level contains a bar.
std::string JoinLevels(const std::vector<std::string>& levels) {
  std::string joined;
  for (std::size_t k = 0; k < levels.size(); ++k) joined += (k > 0 ? "|" : "") + levels[k];
  return joined;
}

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last + 1 - first));
}

/// "\"a\", \"b\" and 3 more": the first few names of a list, for a message.
std::string NameList(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string list;
  // At most five names are shown: a list of 7 gives five quoted names and " and 2 more".
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k) {
    list += (k > 0 ? ", \"" : "\"") + names[k] + "\"";
  }
  if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
  return list;
}

/// The codes 1 … K of one categorical column over the kept rows, and the label of each code.
struct Recoded {
  IntVec codes;  ///< one per kept row
  std::vector<std::string> labels;
};

/// Codes in the order of `levels`, leaving out the levels that no kept row shows (with a note).
Recoded RecodeByLevels(const std::vector<const std::string*>& fields,
                       const std::vector<std::string>& levels, const std::string& what,
                       std::vector<std::string>& notes) {
  // Every field must be one of the levels, which ReadObservedTable has checked by then; a field
  // not found would give an index past the end of seen. With the levels low, mid, high and the
  // fields high, low, high, the labels become low, high and the codes 2, 1, 2.
  std::vector<int> level_of(fields.size());
  std::vector<bool> seen(levels.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    level_of[i] =
        static_cast<int>(std::find(levels.begin(), levels.end(), *fields[i]) - levels.begin());
    seen[static_cast<std::size_t>(level_of[i])] = true;
  }
  Recoded recoded;
  std::vector<int> code_of(levels.size());
  std::vector<std::string> absent;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (seen[k]) {
      recoded.labels.push_back(levels[k]);
      // The size after the push is the 1-based code, so codes stay without gaps when a level is
      // left out. An absent level keeps 0 here, which is never looked up, as no field has that
      // level.
      code_of[k] = static_cast<int>(recoded.labels.size());
    } else {
      absent.push_back(levels[k]);
    }
  }
  if (!absent.empty()) {
    // The note matters because the codes then differ from the positions in the declared list: with
    // mid absent from low, mid, high, the code of high is 2 and not 3.
    notes.push_back("Note: " + what + ": no complete row shows " +
                    (absent.size() == 1 ? "the level " : "the levels ") + NameList(absent) +
                    ", left out; its " + std::to_string(recoded.labels.size()) +
                    " categories are coded 1 ... " + std::to_string(recoded.labels.size()) +
                    " in the order of the levels.");
  }
  for (int level : level_of) recoded.codes.push_back(code_of[static_cast<std::size_t>(level)]);
  return recoded;
}

/// Codes in the order of the numeric values (a variable of numbers without levels); the label
/// of a value is its text where it first appears.
Recoded RecodeByValue(const std::vector<const std::string*>& fields) {
  // The map is ordered by value and emplace leaves an existing entry alone, so texts of equal
  // value share one category under the first spelling. The fields 10, 2, 2.0 give the labels 2, 10
  // and the codes 2, 1, 1.
  std::map<double, std::string> values;
  std::vector<double> x(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The result is not tested: the caller takes this path only when every field has parsed as a
    // number.
    ParseNumber(*fields[i], x[i]);
    values.emplace(x[i], *fields[i]);
  }
  Recoded recoded;
  std::map<double, int> code_of;
  for (const auto& [value, label] : values) {
    recoded.labels.push_back(label);
    code_of[value] = static_cast<int>(recoded.labels.size());
  }
  for (double v : x) recoded.codes.push_back(code_of[v]);
  return recoded;
}

/// Codes in the order in which the categories first appear (a nominal variable of words without
/// levels).
Recoded RecodeByAppearance(const std::vector<const std::string*>& fields) {
  Recoded recoded;
  std::map<std::string, int> code_of;
  for (const std::string* field : fields) {
    // The next free code is offered for each field, but emplace keeps the code of a category
    // already known. The fields b, a, b give the labels b, a and the codes 1, 2, 1.
    auto [at, added] = code_of.emplace(*field, static_cast<int>(recoded.labels.size()) + 1);
    if (added) recoded.labels.push_back(*field);
    recoded.codes.push_back(at->second);
  }
  return recoded;
}

}  // namespace

// Gives the word that ReadColumnTypes accepts for the declaration, so that messages and the
// proposed table use the same vocabulary as the input.
const char* ColumnTypeWord(const ColumnDeclaration& declared) {
  switch (declared.use) {
    case ColumnUse::kVariable:
      return VariableTypeName(declared.type);
    case ColumnUse::kId:
      return "id";
    case ColumnUse::kSkip:
      break;
  }
  return "skip";
}

char TableDelimiter(const std::string& fn, const std::string& option) {
  // A tab can be given as the word tab, as a backslash followed by t, which a shell passes on as
  // two characters, or as the tab character itself.
  if (option == "tab" || option == "\\t" || option == "\t") return '\t';
  if (option.size() == 1 && option != "\"" && option != "\r" && option != "\n") return option[0];
  if (!option.empty()) {
    StopRunF("--delimiter \"%s\": give one character other than a quote, or tab.\n",
             option.c_str());
  }
  // Without an option the file extension decides, compared in lower case only: .tsv and .tab mean
  // tabs, and every other extension means a comma.
  const std::string extension = fs::path(fn).extension().string();
  return extension == ".tsv" || extension == ".tab" ? '\t' : ',';
}

TextTable ReadTextTable(const std::string& fn, char delimiter) {
  const std::string text = ReadWholeFile(fn);
  // CSV_STRICT makes a misplaced quote an error instead of being taken as text, and
  // CSV_STRICT_FINI does the same for a quoted field still open at the end of the file.
  CsvParser parser(CSV_STRICT | CSV_STRICT_FINI | CSV_EMPTY_IS_NULL, delimiter);
  CsvRecords collected;
  // A UTF-8 byte order mark is skipped; otherwise it would become part of the first column's name,
  // and no declaration would match that column.
  std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // The text goes to the parser one line at a time, so that every record knows its first line.
  for (int line = 1; pos < text.size(); ++line) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      end = text.size();
    } else {
      // A \r\n pair is one line end and a \r or \n by itself is one too, so the line numbers in
      // messages agree with what an editor shows for any of the three styles.
      end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    }
    const std::string_view chunk(text.data() + pos, end - pos);
    pos = end;
    // Blank lines are skipped only between records. Inside an open quoted field a blank line is
    // part of the value, so it has to reach the parser.
    if (!collected.in_record) {
      if (IsBlank(chunk)) continue;
      collected.in_record = true;
      collected.current_line = line;
    }
    // csv_parse returns the number of bytes it handled, and fewer than it was given means that it
    // stopped on an error. The loop line, not the line on which the record starts, is then the one
    // to name.
    if (csv_parse(parser.get(), chunk.data(), chunk.size(), OnCsvField, OnCsvRecordEnd,
                  &collected) != chunk.size()) {
      if (csv_error(parser.get()) != CSV_EPARSE) {
        StopRunF("Cannot read %s: %s.\n", fn.c_str(), csv_strerror(csv_error(parser.get())));
      }
      StopRunF(
          "%s, line %d: a quote out of place. A field with a quote, a delimiter or a line break "
          "is quoted whole, and a quote inside it is doubled (\"say \"\"hi\"\"\").\n",
          fn.c_str(), line);
    }
  }
  // A last line without a line end is completed here, through the same two callbacks, so the
  // records are not final before this call. When a quote was left open, current_line still holds
  // the line on which its record began.
  if (csv_fini(parser.get(), OnCsvField, OnCsvRecordEnd, &collected) != 0) {
    StopRunF("%s, line %d: a quoted field that starts on this line is never closed.\n", fn.c_str(),
             collected.current_line);
  }
  if (collected.records.empty()) StopRunF("%s is empty: a header row is needed.\n", fn.c_str());

  TextTable table;
  table.file = fn;
  table.header = std::move(collected.records.front());
  const int header_line = collected.lines.front();
  // Names must be unique because declarations and --id find their column by name; with two columns
  // of one name, the second could never be reached.
  std::map<std::string, std::size_t> column_of;
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    const std::string& name = table.header[c];
    if (name.empty()) {
      StopRunF("%s, line %d (the header): column %zu has no name.\n", fn.c_str(), header_line,
               c + 1);
    }
    const auto [at, added] = column_of.emplace(name, c);
    if (!added) {
      StopRunF("%s, line %d (the header): the name \"%s\" is given to columns %zu and %zu.\n",
               fn.c_str(), header_line, name.c_str(), at->second + 1, c + 1);
    }
  }
  // The header's fields have been moved out of the first record, so the rows begin at the second.
  // The lines are cut in the same way, which keeps lines[r] matched to rows[r].
  table.rows.assign(std::make_move_iterator(collected.records.begin() + 1),
                    std::make_move_iterator(collected.records.end()));
  table.lines.assign(collected.lines.begin() + 1, collected.lines.end());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // Once every row has the header's width, later code may index a row by any header column
    // without testing its size.
    if (table.rows[r].size() != table.header.size()) {
      StopRunF("%s: %zu fields, but the header has %zu names.\n", RowPlace(table, r).c_str(),
               table.rows[r].size(), table.header.size());
    }
  }
  return table;
}

std::string RowPlace(const TextTable& table, std::size_t r) {
  return table.file + ", data row " + std::to_string(r + 1) + " (line " +
         std::to_string(table.lines[r]) + ")";
}

std::vector<ColumnDeclaration> ReadColumnTypes(const std::string& fn) {
  // The delimiter comes from this file's own extension; --delimiter applies to the data file only.
  const TextTable table = ReadTextTable(fn, TableDelimiter(fn, ""));
  const std::vector<std::string> full = {"column", "type", "levels"};
  // The levels column may be left out altogether: the header must be exactly column,type,levels or
  // column,type, in that order.
  if (table.header != full &&
      table.header != std::vector<std::string>(full.begin(), full.end() - 1)) {
    std::string given;
    for (const std::string& name : table.header) given += (given.empty() ? "" : ",") + name;
    StopRunF("%s: the header is \"%s\"; a column-types table has the header column,type,levels.\n",
             fn.c_str(), given.c_str());
  }
  std::vector<ColumnDeclaration> declarations;
  std::map<std::string, std::size_t> row_of;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::vector<std::string>& row = table.rows[r];
    const std::string place = RowPlace(table, r);
    ColumnDeclaration declared;
    declared.column = row[0];
    declared.place = place;
    if (declared.column.empty()) StopRunF("%s: the column name is empty.\n", place.c_str());
    const auto [at, added] = row_of.emplace(declared.column, r);
    if (!added) {
      StopRunF("%s: the column \"%s\" is listed again (first in data row %zu).\n", place.c_str(),
               declared.column.c_str(), at->second + 1);
    }
    std::string word = row[1];
    // Type words are matched without regard to case, so "Ordinal" is accepted. The parameter is an
    // unsigned char because std::tolower is undefined for the negative values that a plain char
    // can have.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // skip and id leave the type at kUnknown, and ReadObservedTable relies on that to keep such
    // columns out of the model.
    declared.type = ParseVariableType(word);
    if (declared.type != VariableType::kUnknown) {
      declared.use = ColumnUse::kVariable;
    } else if (word == "skip") {
      declared.use = ColumnUse::kSkip;
    } else if (word == "id") {
      declared.use = ColumnUse::kId;
    } else {
      StopRunF(
          "%s, column \"%s\": \"%s\" is not a column type; the types are continuous, ordinal, "
          "nominal, skip and id.\n",
          place.c_str(), declared.column.c_str(), row[1].c_str());
    }
    const std::string levels = row.size() > 2 ? row[2] : "";
    if (!levels.empty()) {
      if (declared.type != VariableType::kOrdinal && declared.type != VariableType::kNominal) {
        StopRunF(
            "%s, column \"%s\": levels are given for a %s column; only ordinal and nominal "
            "columns have levels.\n",
            place.c_str(), declared.column.c_str(), ColumnTypeWord(declared));
      }
      // Splits at the bars and trims spaces and tabs around each piece: "low | mid|high" gives
      // low, mid, high. The loop ends after the piece that has no bar behind it, so a trailing bar
      // yields an empty last level and stops the run.
      for (std::size_t start = 0;;) {
        const std::size_t bar = levels.find('|', start);
        const std::string level = Trimmed(
            std::string_view(levels).substr(start, bar == std::string::npos ? bar : bar - start));
        if (level.empty()) {
          StopRunF("%s, column \"%s\": the levels \"%s\" hold an empty level.\n", place.c_str(),
                   declared.column.c_str(), levels.c_str());
        }
        // A level listed twice would have two possible codes, of which the lookup in
        // RecodeByLevels would only ever find the first.
        if (std::find(declared.levels.begin(), declared.levels.end(), level) !=
            declared.levels.end()) {
          StopRunF("%s, column \"%s\": the level \"%s\" is listed twice.\n", place.c_str(),
                   declared.column.c_str(), level.c_str());
        }
        declared.levels.push_back(level);
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    declarations.push_back(std::move(declared));
  }
  return declarations;
}

void CheckTableOptions(const TableOptions& options) {
  if (options.missing != "drop" && options.missing != "keep") {
    StopRunF("--missing %s: the choices are drop and keep.\n", options.missing.c_str());
  }
  if (options.types.empty()) StopRun("--types: the column-types file is needed.\n");
}

ObservedTable ReadObservedTable(const std::string& data, const TableOptions& options) {
  // The options are tested before any file is opened, so a mistyped choice stops the run at once.
  CheckTableOptions(options);
  const std::vector<ColumnDeclaration> declarations = ReadColumnTypes(options.types);
  const TextTable table = ReadTextTable(data, TableDelimiter(data, options.delimiter));
  if (table.rows.empty()) StopRunF("%s has a header but no data rows.\n", data.c_str());

  // The type table against the header.
  const std::size_t C = table.header.size();
  // One slot per header column, null for a column that the type table does not list. The pointers
  // lead into declarations, which must therefore stay unchanged for as long as they are used.
  std::vector<const ColumnDeclaration*> declaration_of(C, nullptr);
  for (const ColumnDeclaration& declared : declarations) {
    const auto at = std::find(table.header.begin(), table.header.end(), declared.column);
    if (at == table.header.end()) {
      StopRunF("%s: the column \"%s\" is not in the header of %s.\n", declared.place.c_str(),
               declared.column.c_str(), data.c_str());
    }
    declaration_of[static_cast<std::size_t>(at - table.header.begin())] = &declared;
  }
  std::vector<std::string> unlisted;
  for (std::size_t c = 0; c < C; ++c) {
    if (declaration_of[c] == nullptr) unlisted.push_back(table.header[c]);
  }
  // With --ignore-unlisted these columns are passed over and later reported among the skipped
  // ones.
  if (!unlisted.empty() && !options.ignore_unlisted) {
    StopRunF(
        "%s: %s %s not in %s; give each a row there (the type skip leaves a column out), or "
        "pass --ignore-unlisted.\n",
        data.c_str(),
        ((unlisted.size() == 1 ? "the column " : "the columns ") + NameList(unlisted)).c_str(),
        unlisted.size() == 1 ? "is" : "are", options.types.c_str());
  }

  // The ids: the column of the type id or of --id (at most one), else the data row numbers.
  ObservedTable result;
  // The value C, one past the last column, means that no id column has been found.
  std::size_t id_at = C;
  for (std::size_t c = 0; c < C; ++c) {
    const bool named = !options.id.empty() && table.header[c] == options.id;
    const bool declared_id =
        declaration_of[c] != nullptr && declaration_of[c]->use == ColumnUse::kId;
    // An unlisted column, or one of the type skip or id, may be named by --id. A column that is to
    // be modelled may not, as it would then serve both purposes.
    if (named && declaration_of[c] != nullptr && !declared_id &&
        declaration_of[c]->use != ColumnUse::kSkip) {
      StopRunF("--id %s: %s gives the column the type %s; an id column is not modelled.\n",
               options.id.c_str(), declaration_of[c]->place.c_str(),
               ColumnTypeWord(*declaration_of[c]));
    }
    if (!named && !declared_id) continue;
    // Each column is visited once, so a column that is both named by --id and declared as id
    // counts once; only two different columns stop the run.
    if (id_at != C) {
      StopRunF(
          "%s: the columns \"%s\" and \"%s\" are both given as the id column; at most one "
          "column holds the ids.\n",
          data.c_str(), table.header[id_at].c_str(), table.header[c].c_str());
    }
    id_at = c;
  }
  if (!options.id.empty() && id_at == C) {
    StopRunF("--id %s: %s has no column of that name.\n", options.id.c_str(), data.c_str());
  }
  result.ids.reserve(table.rows.size());
  if (id_at != C) {
    result.id_column = table.header[id_at];
    std::map<std::string, std::size_t> row_of;
    // The ids are checked and stored for all data rows, including those dropped later, because
    // ids.csv lists every row of the file.
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const std::string& id = table.rows[r][id_at];
      if (IsMissing(id, options.na_values)) {
        StopRunF("%s, column \"%s\" (id): the id is missing; every row needs its own.\n",
                 RowPlace(table, r).c_str(), result.id_column.c_str());
      }
      const auto [at, added] = row_of.emplace(id, r);
      if (!added) {
        StopRunF("%s, column \"%s\" (id): the id \"%s\" is also that of data row %zu.\n",
                 RowPlace(table, r).c_str(), result.id_column.c_str(), id.c_str(), at->second + 1);
      }
      result.ids.push_back(id);
    }
  } else {
    for (std::size_t r = 0; r < table.rows.size(); ++r) result.ids.push_back(std::to_string(r + 1));
  }

  // The program's layout: continuous, ordinal, nominal, each in the order of the file.
  std::vector<std::size_t> used;
  // One pass over the columns per type gives the block order while keeping the file's order inside
  // each block. For the columns a nominal, b continuous, c ordinal, d continuous, used holds the
  // indexes 1, 3, 2, 0, that is b, d, c, a.
  for (VariableType type :
       {VariableType::kContinuous, VariableType::kOrdinal, VariableType::kNominal}) {
    for (std::size_t c = 0; c < C; ++c) {
      if (declaration_of[c] != nullptr && declaration_of[c]->type == type) used.push_back(c);
    }
    // The boundaries are running totals taken after each block: the example above gives CnsIndx 2
    // and OrdIndx 3. A type without columns repeats the boundary before it.
    if (type == VariableType::kContinuous) result.CnsIndx = static_cast<int>(used.size());
    if (type == VariableType::kOrdinal) result.OrdIndx = static_cast<int>(used.size());
  }
  for (std::size_t c = 0; c < C; ++c) {
    // The id column is not reported as skipped, even when it is unlisted or has the type skip.
    if (c != id_at &&
        (declaration_of[c] == nullptr || declaration_of[c]->use == ColumnUse::kSkip)) {
      result.skipped.push_back(table.header[c]);
    }
  }
  if (used.empty()) {
    StopRunF("%s gives no column the type continuous, ordinal or nominal: nothing to model.\n",
             options.types.c_str());
  }

  // Every field that is there must fit its column, in dropped rows too; a missing one drops its
  // row, or with --missing keep becomes a missing entry (NaN) of Y.
  const bool keep = options.missing == "keep";
  const std::size_t R = table.rows.size();
  std::vector<bool> dropped(R);
  std::vector<int> missing_in(C);
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c : used) {
      const std::string& field = table.rows[r][c];
      const ColumnDeclaration& declared = *declaration_of[c];
      const char* type = VariableTypeName(declared.type);
      if (IsMissing(field, options.na_values)) {
        // The loop goes on after a missing field, so the other fields of a dropped row are still
        // validated and every missing value is counted, not just the first of its row.
        if (!keep) dropped[r] = true;
        ++missing_in[c];
        continue;
      }
      // x stays 0 where the branches below parse nothing, as for a column with levels, so the
      // finiteness test after them lets such a field pass.
      double x = 0.0;
      // Declared levels come before any reading as a number: the field must equal a level as text,
      // so "1.0" does not match the level "1".
      if (!declared.levels.empty()) {
        if (std::find(declared.levels.begin(), declared.levels.end(), field) ==
            declared.levels.end()) {
          StopRunF("%s, column \"%s\" (%s): \"%s\" is not one of the levels %s that %s lists.\n",
                   RowPlace(table, r).c_str(), declared.column.c_str(), type, field.c_str(),
                   JoinLevels(declared.levels).c_str(), options.types.c_str());
        }
      } else if (declared.type == VariableType::kContinuous) {
        if (!ParseNumber(field, x)) {
          StopRunF("%s, column \"%s\" (continuous): \"%s\" is not a number.\n",
                   RowPlace(table, r).c_str(), declared.column.c_str(), field.c_str());
        }
      } else if (declared.type == VariableType::kOrdinal && !ParseNumber(field, x)) {
        StopRunF(
            "%s, column \"%s\" (ordinal): \"%s\" is not a number, and the order of categories "
            "that are words cannot be guessed: list them in order in the levels of %s (for "
            "example low|mid|high).\n",
            RowPlace(table, r).c_str(), declared.column.c_str(), field.c_str(),
            options.types.c_str());
      }
      // Needed because ParseNumber accepts words such as inf and nan, which some programs write
      // for a missing value.
      if (!std::isfinite(x)) {
        StopRunF(
            "%s, column \"%s\" (%s): \"%s\" is not a finite number; if it marks a missing value, "
            "pass --na-values %s.\n",
            RowPlace(table, r).c_str(), declared.column.c_str(), type, field.c_str(),
            field.c_str());
      }
    }
  }
  result.rows_read = static_cast<int>(R);
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < R; ++r) {
    if (dropped[r]) {
      // Row numbers are 1-based and ascending; IdsCsvText depends on that order when it walks
      // through the rows and this list together.
      result.dropped_rows.push_back(static_cast<int>(r) + 1);
    } else {
      kept.push_back(r);
    }
  }
  for (std::size_t c : used) {
    if (missing_in[c] > 0) result.missing_counts.emplace_back(table.header[c], missing_in[c]);
  }
  // A single row would make every column constant. With --missing keep no row is dropped, so the
  // test then concerns the size of the file itself.
  if (kept.size() < 2) {
    StopRunF(
        "%s: %zu of the %zu data rows have a missing value in a column used, which leaves %zu; "
        "at least 2 complete rows are needed.\n",
        data.c_str(), result.dropped_rows.size(), R, kept.size());
  }

  const int N = static_cast<int>(kept.size()), J = static_cast<int>(used.size());
  result.Y = DoubleMat(N, J);
  // These point at the strings inside table, which saves copying every field; table must outlive
  // them and keep its rows as they are.
  std::vector<const std::string*> fields(kept.size());
  for (int j = 0; j < J; ++j) {
    const std::size_t c = used[static_cast<std::size_t>(j)];
    const ColumnDeclaration& declared = *declaration_of[c];
    const std::string what =
        data + ", column \"" + declared.column + "\" (" + VariableTypeName(declared.type) + ")";
    // The rows of Y whose field is there (all of them without --missing keep); the others hold
    // NaN.
    std::vector<int> present;
    // fields and present are filled together: fields[k] is the text for row present[k] of Y. The
    // index k therefore counts observed entries and must not be used as a row of Y.
    fields.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::string& field = table.rows[kept[i]][c];
      // In drop mode a kept row has no missing field in the columns used, so the lookup is left
      // out there.
      if (keep && IsMissing(field, options.na_values)) {
        result.Y[static_cast<int>(i)][j] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      present.push_back(static_cast<int>(i));
      fields.push_back(&field);
    }
    if (present.empty()) {
      StopRunF("%s: every value is missing; give it the type skip.\n", what.c_str());
    }
    const int n_present = static_cast<int>(present.size());
    LayoutVariable variable;
    variable.column = declared.column;
    variable.type = declared.type;
    if (declared.type == VariableType::kContinuous) {
      for (int k = 0; k < n_present; ++k) {
        ParseNumber(*fields[static_cast<std::size_t>(k)], result.Y[present[k]][j]);
      }
      // The comparison is between parsed values, so 1 and 1.0 do not make a column vary. It has to
      // run over the kept rows, as dropping rows can leave a column constant that varies in the
      // file.
      const double first = result.Y[present[0]][j];
      bool constant = true;
      for (int k = 1; k < n_present; ++k) {
        constant = constant && result.Y[present[k]][j] == first;
      }
      if (constant) {
        StopRunF(
            "%s: every one of the %d %s rows holds %g; a constant column cannot be "
            "modelled (give it the type skip).\n",
            what.c_str(), n_present, keep ? "observed" : "complete", first);
      }
    } else {
      // Without levels: numbers by value (nominal codes as numbers keep their order, so codes
      // 1 ... K stay as they are), other categories in order of first appearance.
      const bool numbers = std::all_of(fields.begin(), fields.end(), [](const std::string* f) {
        double x = 0.0;
        return ParseNumber(*f, x);
      });
      // Declared levels take precedence even when they look like numbers. The order of appearance
      // is reached by nominal columns alone, because an ordinal field without levels has already
      // been required to be a number.
      Recoded recoded = !declared.levels.empty()
                            ? RecodeByLevels(fields, declared.levels, what, result.notes)
                        : numbers ? RecodeByValue(fields)
                                  : RecodeByAppearance(fields);
      const int K = static_cast<int>(recoded.labels.size());
      // K counts the categories that the kept rows show, not the declared ones, so a column with
      // three levels can still fail here after rows were dropped.
      if (K < 2) {
        StopRunF(
            "%s: the %d %s rows show only the category \"%s\"; a variable needs at least "
            "two (give it the type skip).\n",
            what.c_str(), n_present, keep ? "observed" : "complete",
            recoded.labels.front().c_str());
      }
      if (K > kMaxCategories) {
        StopRunF(
            "%s: %d categories, more than %d; if it identifies the rows, give it the type "
            "skip.\n",
            what.c_str(), K, kMaxCategories);
      }
      for (int k = 0; k < n_present; ++k) {
        // Every code from 1 to K occurs at least once, so the largest code in this column of Y
        // equals the number of labels.
        result.Y[present[k]][j] = recoded.codes[static_cast<std::size_t>(k)];
      }
      variable.labels = std::move(recoded.labels);
    }
    // Appended in the order of j, so variables[j] describes column j of Y. A continuous variable
    // keeps an empty label list, which ColumnsCsvText uses to tell it from the others.
    result.variables.push_back(std::move(variable));
  }
  return result;
}

void AppendCsvField(std::string& out, std::string_view field) {
  // Leading and trailing spaces or tabs call for quotes as well, because libcsv strips them from
  // an unquoted field and the text would come back changed.
  const bool quoted = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                      (!field.empty() && (field.front() == ' ' || field.front() == '\t' ||
                                          field.back() == ' ' || field.back() == '\t'));
  if (!quoted) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    // A quote inside a quoted field is doubled, as CSV requires.
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

std::string ColumnsCsvText(const ObservedTable& table) {
  std::string text = "variable,column,type,code,label\n";
  for (std::size_t j = 0; j < table.variables.size(); ++j) {
    const LayoutVariable& v = table.variables[j];
    // The start of the line is the same for every category of a variable. The second variable, an
    // ordinal column grade with the labels low and high, gives "2,grade,ordinal,1,low" and
    // "2,grade,ordinal,2,high"; a continuous variable gives one line with code and label empty.
    std::string start = std::to_string(j + 1) + ",";
    AppendCsvField(start, v.column);
    start += std::string(",") + VariableTypeName(v.type) + ",";
    if (v.labels.empty()) text += start + ",\n";
    for (std::size_t k = 0; k < v.labels.size(); ++k) {
      text += start + std::to_string(k + 1) + ",";
      AppendCsvField(text, v.labels[k]);
      text += '\n';
    }
  }
  return text;
}

// Pairs each data row with its observation number, which counts only the rows kept. The ids a, b,
// c with row 2 dropped give "1,1,a", "2,NA,b" and "3,2,c". The dropped rows must be 1-based and
// ascending, since one forward pass uses them up.
std::string IdsCsvText(const std::vector<std::string>& ids, const std::vector<int>& dropped_rows) {
  std::string text = "row,observation,id\n";
  std::size_t next_dropped = 0;
  int observation = 0;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const bool dropped =
        next_dropped < dropped_rows.size() && dropped_rows[next_dropped] == static_cast<int>(r) + 1;
    text += std::to_string(r + 1) + ",";
    if (dropped) {
      ++next_dropped;
      text += "NA,";
    } else {
      text += std::to_string(++observation) + ",";
    }
    AppendCsvField(text, ids[r]);
    text += '\n';
  }
  return text;
}

// Returns the ids by observation: element i belongs to row i of the matrix, not to row i of the
// source file.
std::vector<std::string> ReadObservationIds(const std::string& run_dir, int N) {
  const fs::path fn = fs::path(run_dir) / "ids.csv";
  std::vector<std::string> ids(static_cast<std::size_t>(N));
  std::error_code ec;
  if (!fs::exists(fn, ec)) {
    // A folder of an earlier version: the data rows are the observations but for the dropped
    // ones.
    const fs::path dropped_file = fs::path(run_dir) / "dropped_rows.txt";
    const DoubleVec dropped = fs::exists(dropped_file, ec)
                                  ? ReadNumberFile(dropped_file, "the dropped data rows")
                                  : DoubleVec();
    std::size_t next = 0;
    int row = 0;
    // Counts data rows and jumps over the dropped ones, which must be in ascending order. With the
    // rows 2 and 3 dropped and N = 3, the ids become 1, 4, 5.
    for (std::string& id : ids) {
      ++row;
      while (next < dropped.size() && dropped[next] == row) ++next, ++row;
      id = std::to_string(row);
    }
    return ids;
  }
  const CsvTable table = ReadCsvFile(fn);
  const int co = CsvColumn(table, "observation"), ci = CsvColumn(table, "id");
  if (co < 0 || ci < 0) {
    StopRunF("%s: the header lacks \"observation\" or \"id\" (row,observation,id).\n", fn.c_str());
  }
  std::vector<bool> seen(static_cast<std::size_t>(N), false);
  int count = 0;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::string& text = table.rows[r][co];
    // Dropped data rows have no observation number, so their ids have no place in the result.
    if (text == "NA") continue;
    double x = 0.0;
    // The tests stand in this order for a reason: x must be known to be a whole number within 1 …
    // N before it is used as an index into seen.
    if (!ParseNumber(text, x) || !IsWholeNumber(x) || x < 1 || x > N ||
        seen[static_cast<std::size_t>(x) - 1]) {
      StopRunF(
          "%s, line %d: observation \"%s\" is not one of 1 ... %d given once: the file is not "
          "of this run's data.\n",
          fn.c_str(), table.lines[r], text.c_str(), N);
    }
    seen[static_cast<std::size_t>(x) - 1] = true;
    ids[static_cast<std::size_t>(x) - 1] = table.rows[r][ci];
    ++count;
  }
  // Duplicates were refused above, so a count of N means that each of the N places has been
  // filled.
  if (count != N) {
    StopRunF("%s gives the ids of %d observations, but the run has N %d.\n", fn.c_str(), count, N);
  }
  return ids;
}

void RequireNoTableFiles(const std::string& run_dir) {
  // These are the names that WriteTableFiles can write. An old id_column.txt matters in
  // particular, as a run without an id column would not overwrite it and would appear to have one.
  for (const char* name : {"columns.csv", "dropped_rows.txt", "ids.csv", "id_column.txt"}) {
    const fs::path file = fs::path(run_dir) / name;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      StopRunF(
          "%s already exists; choose a fresh --run-dir, so that no earlier run is mixed with "
          "this one.\n",
          file.c_str());
    }
  }
}

void WriteTableFiles(const ObservedTable& table, const std::string& run_dir) {
  std::error_code ec;
  // A folder that exists already is no error here; only a folder that cannot be made stops the
  // run.
  fs::create_directories(run_dir, ec);
  if (ec) StopRunF("Cannot create %s: %s.\n", run_dir.c_str(), ec.message().c_str());
  WriteTextFile((fs::path(run_dir) / "columns.csv").string(), ColumnsCsvText(table));
  IntVecToFile(table.dropped_rows, (fs::path(run_dir) / "dropped_rows.txt").string());
  WriteTextFile((fs::path(run_dir) / "ids.csv").string(),
                IdsCsvText(table.ids, table.dropped_rows));
  // This file exists only when the ids come from a column; without it, the ids in ids.csv are data
  // row numbers.
  if (!table.id_column.empty()) {
    WriteTextFile((fs::path(run_dir) / "id_column.txt").string(), table.id_column + "\n");
  }
}

std::string DescribeObservedTable(const ObservedTable& table, const std::string& data,
                                  const std::string& run_dir) {
  const fs::path dir(run_dir);
  const std::size_t dropped = table.dropped_rows.size();
  std::string text = data + ": " + std::to_string(table.rows_read - static_cast<int>(dropped)) +
                     " of " + std::to_string(table.rows_read) + " data rows used";
  // Tells three cases apart: nothing missing, missing values kept as NA, and rows dropped. Missing
  // counts without dropped rows arise only with --missing keep, as in drop mode each missing value
  // drops its row.
  if (dropped == 0 && table.missing_counts.empty()) {
    text += ", none with a missing value.\n";
  } else if (dropped == 0) {
    text += "; missing values kept as NA in";
    for (std::size_t k = 0; k < table.missing_counts.size(); ++k) {
      text += (k > 0 ? ", " : " ") + table.missing_counts[k].first + " (" +
              std::to_string(table.missing_counts[k].second) + ")";
    }
    text += ".\n";
  } else {
    text += "; " + std::to_string(dropped) + " dropped for a missing value in";
    // The counts are of missing values per column, so they can add up to more than the number of
    // dropped rows when a row lacks several values.
    for (std::size_t k = 0; k < table.missing_counts.size(); ++k) {
      text += (k > 0 ? ", " : " ") + table.missing_counts[k].first + " (" +
              std::to_string(table.missing_counts[k].second) + ")";
    }
    text += "; their numbers are in " + (dir / "dropped_rows.txt").string() + ".\n";
  }
  if (!table.id_column.empty()) {
    text +=
        "Ids from the column \"" + table.id_column + "\", in " + (dir / "ids.csv").string() + ".\n";
  }
  const int J = static_cast<int>(table.variables.size());
  // CnsIndx and OrdIndx are running boundaries, so the sizes of the ordinal and nominal blocks are
  // differences: boundaries 2 and 3 with J = 4 mean 2 continuous, 1 ordinal, 1 nominal.
  text += "Variables: " + std::to_string(table.CnsIndx) + " continuous, " +
          std::to_string(table.OrdIndx - table.CnsIndx) + " ordinal, " +
          std::to_string(J - table.OrdIndx) + " nominal";
  if (!table.skipped.empty()) {
    text += "; " + std::to_string(table.skipped.size()) + " column" +
            (table.skipped.size() == 1 ? "" : "s") + " not used (" + NameList(table.skipped) + ")";
  }
  text += ". Numbers, codes and labels in " + (dir / "columns.csv").string() + ".\n";
  for (const std::string& note : table.notes) text += note + "\n";
  return text;
}

// Proposes a use for each column from its fields that are not missing. The tests run from the most
// specific to the most general: no values, one value, row numbers, few whole numbers, other
// numbers, words that all differ, and words that repeat. Each column gets one declaration and one
// reason, at the same position in both lists.
GuessedTypes GuessColumnTypes(const TextTable& table, const std::vector<std::string>& na_values) {
  GuessedTypes guessed;
  bool has_id = false;
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    ColumnDeclaration declared;
    declared.column = table.header[c];
    std::vector<std::string> distinct;  // in order of first appearance
    std::set<std::string> seen;
    std::vector<double> numbers;
    std::size_t present = 0;
    bool all_numbers = true;
    for (const std::vector<std::string>& row : table.rows) {
      const std::string& field = row[c];
      if (IsMissing(field, na_values)) continue;
      ++present;
      // Distinct values are counted as text, so 1 and 1.0 count as two here although RecodeByValue
      // would merge them.
      if (seen.insert(field).second) distinct.push_back(field);
      double x = 0.0;
      // The first field that is not a finite number settles the matter for the column: all_numbers
      // stays false, and numbers, then incomplete, is not used.
      if (all_numbers && ParseNumber(field, x) && std::isfinite(x)) {
        numbers.push_back(x);
      } else {
        all_numbers = false;
      }
    }
    // In a short table values can all differ by chance, so ten present values are needed before
    // that suggests an identifier.
    const bool all_differ = distinct.size() == present && present >= kMinIdentifierRows;
    std::string reason;
    if (present == 0) {
      reason = "every value is missing";
    } else if (distinct.size() == 1) {
      reason = "one value only (\"" + distinct.front() + "\")";
    } else if (all_numbers) {
      const bool whole = std::all_of(numbers.begin(), numbers.end(), IsWholeNumber);
      // Row numbers must rise by exactly one in the order of the file but may start anywhere: 101,
      // 102, … 110 qualifies, while the same numbers shuffled do not.
      bool row_numbers = whole && all_differ;
      for (std::size_t i = 1; i < numbers.size() && row_numbers; ++i) {
        row_numbers = numbers[i] == numbers[i - 1] + 1.0;
      }
      if (row_numbers) {
        reason = "row numbers: an identifier";
        // An id column needs a value in every row, and ReadObservedTable accepts only one such
        // column, so the first that qualifies takes the role.
        if (present == table.rows.size() && !has_id) {
          declared.use = ColumnUse::kId;
          has_id = true;
          reason += ", the ids";
        }
      } else if (whole && distinct.size() <= kMaxGuessedOrdinal) {
        // At most ten distinct whole numbers are proposed as ordinal: a column of 1 to 5 becomes
        // ordinal, while whole-number ages with 40 distinct values become continuous.
        declared.type = VariableType::kOrdinal;
        reason = std::to_string(distinct.size()) + " distinct whole numbers, ordered by value";
      } else {
        declared.type = VariableType::kContinuous;
        reason = std::to_string(distinct.size()) + " distinct numbers";
      }
    } else if (all_differ) {
      reason = "every value differs: an identifier";
      if (present == table.rows.size() && !has_id) {
        declared.use = ColumnUse::kId;
        has_id = true;
        reason += ", the ids";
      }
    } else {
      declared.type = VariableType::kNominal;
      reason = std::to_string(distinct.size()) + " categories, words";
      // A level with a bar cannot be listed; the categories then go by first appearance.
      const bool listable =
          std::none_of(distinct.begin(), distinct.end(),
                       [](const std::string& s) { return s.find('|') != std::string::npos; });
      // The levels are in order of first appearance, which is also the order in which
      // RecodeByAppearance gives codes, so listing them leaves the coding the same when all rows
      // are kept.
      if (listable) declared.levels = distinct;
    }
    if (declared.type != VariableType::kUnknown) declared.use = ColumnUse::kVariable;
    guessed.columns.push_back(std::move(declared));
    guessed.reasons.push_back(std::move(reason));
  }
  return guessed;
}

// Writes the format that ReadColumnTypes reads, always with the levels column, which stays empty
// for a column without levels.
std::string ColumnTypesText(const std::vector<ColumnDeclaration>& columns) {
  std::string text = "column,type,levels\n";
  for (const ColumnDeclaration& declared : columns) {
    AppendCsvField(text, declared.column);
    text += std::string(",") + ColumnTypeWord(declared) + ",";
    AppendCsvField(text, JoinLevels(declared.levels));
    text += '\n';
  }
  return text;
}

void RunGuessTypes(const std::string& data, const TableOptions& options) {
  const TextTable table = ReadTextTable(data, TableDelimiter(data, options.delimiter));
  // By default the proposal lands beside the data, with the last extension replaced: survey.csv
  // gives survey.types.csv.
  const fs::path target = options.types.empty() ? fs::path(data).replace_extension(".types.csv")
                                                : fs::path(options.types);
  std::error_code ec;
  // An existing table may have been edited by hand, so it is never overwritten; the test comes
  // before the guessing and the writing.
  if (fs::exists(target, ec)) {
    StopRunF(
        "%s already exists and is left as it is: remove it, or name another file with "
        "--types.\n",
        target.c_str());
  }
  const GuessedTypes guessed = GuessColumnTypes(table, options.na_values);
  WriteTextFile(target.string(), ColumnTypesText(guessed.columns));

  std::map<std::string, int> count;
  std::size_t width = 0;
  for (const ColumnDeclaration& declared : guessed.columns) {
    // Indexing the map creates a zero entry for a word not seen, so the summary below can ask for
    // each type without testing whether it occurs.
    ++count[ColumnTypeWord(declared)];
    // The longest column name sets the width of the first printed column, so that the types and
    // reasons line up.
    width = std::max(width, declared.column.size());
  }
  std::printf(
      "Proposed column types of %s written to %s: %d continuous, %d ordinal, %d nominal, %d "
      "skip%s.\n",
      data.c_str(), target.c_str(), count["continuous"], count["ordinal"], count["nominal"],
      count["skip"], count["id"] > 0 ? ", 1 id" : "");
  for (std::size_t c = 0; c < guessed.columns.size(); ++c) {
    std::printf("  %-*s  %-10s  %s\n", static_cast<int>(width), guessed.columns[c].column.c_str(),
                ColumnTypeWord(guessed.columns[c]), guessed.reasons[c].c_str());
  }
  std::printf(
      "Check it before use: words are proposed as nominal and few whole numbers as ordinal. "
      "When words have an order, make the column ordinal and list its levels in that order "
      "(low|mid|high); when whole numbers name unordered categories, make the column nominal. "
      "Then start with --data %s --types %s.\n",
      ShellWord(data).c_str(), ShellWord(target.string()).c_str());
}

}  // namespace velmora::tools
