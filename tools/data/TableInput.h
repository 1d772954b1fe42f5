// Observed data as users keep them: a delimited text table with a header row, a column-types
// table that says what each column is, category labels instead of codes, and missing values.
//
// 1. The table is read as RFC 4180 text (libcsv, strict mode): fields separated by a comma or
//    another delimiter, quoted fields that hold delimiters, doubled quotes and line breaks, CR LF
//    or LF line ends, an optional UTF-8 byte-order mark; blank lines are skipped and the spaces
//    around an unquoted field are dropped. The first record is the header; every data row has
//    as many fields as the header has names.
// 2. Rows are counted as the user counts data rows: data row 1 is the first record after the
//    header. Messages give the data row and the line of the file on which it starts (the header
//    is on line 1).
// 3. The types table (header `column,type,levels`) gives every column a type: continuous,
//    ordinal, nominal, skip or id (at most one column: the observations' ids, each given and
//    different, in every row); `levels` lists the categories of an ordinal variable in order, or
//    of a nominal one in the order wanted, separated by `|`.
// 4. A field is missing when it is empty or blank, "NA" or one of the further markers given. Rows
//    with a missing value in a column that is used are dropped; with --missing keep they stay,
//    and the missing entry is a NaN of Y (written as NA in Y.txt).
// 5. The used columns go into the program's layout: the continuous ones, then the ordinal ones,
//    then the nominal ones, each type in the order of the file. Categories are coded 1 … K in the
//    order of their levels; without levels, numbers in the order of their values (so that codes
//    1 … K stay as they are) and words in the order of their first appearance (an ordinal variable
//    of words needs its levels). A level that no kept row shows is left out, with a note.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Mem.h"
#include "common/VariableType.h"

namespace velmora::tools {

/// How velmora-init reads a delimited table.
struct TableOptions {
  std::string types;                   ///< the column-types file; empty for whitespace numbers
  std::string delimiter;               ///< "" (from the file name), "tab" or one character
  std::vector<std::string> na_values;  ///< markers of a missing value beside "" and "NA"
  std::string missing = "drop";        ///< "drop" (rows with a missing value) or "keep" (NA)
  bool ignore_unlisted = false;        ///< leave out the columns that the types table omits
  std::string id;  ///< --id: the column of the observations' ids (as the type id); empty: none
};

/// A delimited table as read: the header's names and the fields of every data row.
struct TextTable {
  std::string file;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  ///< each with one field per header name
  std::vector<int> lines;                      ///< the file line on which each data row starts
};

/// The delimiter of the table `fn`: `option` when given (one character, or "tab"), otherwise a
/// tab for a name ending in .tsv or .tab and a comma for any other.
char TableDelimiter(const std::string& fn, const std::string& option);

/// Reads the table `fn`. Stops, naming the file and the line or data row, when the file is
/// missing or empty, a quote is out of place, a quoted field is never closed, a header name is
/// empty or repeated, or a row has more or fewer fields than the header has names.
TextTable ReadTextTable(const std::string& fn, char delimiter);

/// "fn, data row r (line l)": where data row `r` (0-based index) of `table` is.
std::string RowPlace(const TextTable& table, std::size_t r);

/// What the column-types table makes of a column: a variable of the model, a column left out
/// (the type word `skip`) or the observations' ids (`id`).
enum class ColumnUse { kVariable, kSkip, kId };

/// One row of the column-types table.
struct ColumnDeclaration {
  std::string column;  ///< a header name of the data
  ColumnUse use = ColumnUse::kSkip;
  VariableType type = VariableType::kUnknown;  ///< of a variable; kUnknown for skip and id
  std::vector<std::string> levels;             ///< the categories in order; empty when not given
  std::string place;  ///< where the row is in the types table, for messages
};

/// The type word of `declared` in a column-types table: its variable type's name, "skip" or
/// "id".
const char* ColumnTypeWord(const ColumnDeclaration& declared);

/// Reads the column-types table `fn` (comma-separated unless its name ends in .tsv or .tab).
/// Stops on a header other than `column,type,levels` (or `column,type`), an empty or repeated
/// column name, a type word that is not one of the four, levels for a continuous or skipped
/// column, and an empty or repeated level.
std::vector<ColumnDeclaration> ReadColumnTypes(const std::string& fn);

/// One variable of the program's layout.
struct LayoutVariable {
  std::string column;  ///< its header name in the data
  VariableType type = VariableType::kContinuous;
  std::vector<std::string> labels;  ///< labels[k − 1]: the category of code k (none if continuous)
};

/// A table turned into the program's data.
struct ObservedTable {
  DoubleMat Y;  ///< N × J: continuous values, then ordinal codes, then nominal codes 1 … K
  int CnsIndx = 0, OrdIndx = 0;
  std::vector<LayoutVariable> variables;  ///< one per column of Y, in its order
  std::vector<std::string> skipped;       ///< columns not used, in the file's order
  int rows_read = 0;                      ///< data rows of the file
  std::vector<int> dropped_rows;          ///< 1-based data rows left out for a missing value
  std::vector<std::pair<std::string, int>> missing_counts;  ///< used columns with missing values
  std::vector<std::string> notes;  ///< one line each for the user: levels left out
  std::string id_column;           ///< the column of the ids; empty: the data row numbers
  std::vector<std::string> ids;    ///< the id of every data row (dropped ones too)
};

/// Stops when `options` cannot be carried out: no types file, or --missing neither drop nor keep.
void CheckTableOptions(const TableOptions& options);

/// Reads the table `data` with the column types of `options.types` and builds the program's
/// data. Everything is checked here, before anything is written: the types table against the
/// header, every field against its column's type and levels, and every used column after the
/// incomplete rows are dropped (a constant continuous column, a variable left with one
/// category, more than 1000 categories). Messages name the file, the data row and the column.
ObservedTable ReadObservedTable(const std::string& data, const TableOptions& options);

/// Appends `field` as one CSV field: as it stands, or in double quotes with its quotes doubled
/// when it holds a comma, a quote, a line break or a space or tab at either end.
void AppendCsvField(std::string& out, std::string_view field);

/// The text of "columns.csv": header `variable,column,type,code,label`, one row per category of
/// an ordinal or nominal variable and one row with empty code and label per continuous one;
/// `variable` is the 1-based number of the variable in the program's layout.
std::string ColumnsCsvText(const ObservedTable& table);

/// The text of "ids.csv": header `row,observation,id`, one line per data row of the file in its
/// order: its data row number, its observation number in Y.txt (1 … N; NA for a dropped row) and
/// its id (the id column's value, else the data row number). `dropped_rows` are 1-based.
std::string IdsCsvText(const std::vector<std::string>& ids, const std::vector<int>& dropped_rows);

/// The id of each observation 1 … N of the run folder `run_dir`: from its ids.csv; for a folder
/// without one, the data row numbers left by its dropped_rows.txt, else 1 … N. Stops, naming the
/// file and line, when ids.csv is malformed or does not number the observations 1 … N once each.
std::vector<std::string> ReadObservationIds(const std::string& run_dir, int N);

/// Stops when `run_dir` already holds "columns.csv", "dropped_rows.txt", "ids.csv" or
/// "id_column.txt".
void RequireNoTableFiles(const std::string& run_dir);

/// Writes RUN-DIR/"columns.csv", RUN-DIR/"dropped_rows.txt" (one data row number a line; empty
/// when no row was dropped), RUN-DIR/"ids.csv" and, with an id column, RUN-DIR/"id_column.txt"
/// (its name and a newline).
void WriteTableFiles(const ObservedTable& table, const std::string& run_dir);

/// Lines for the user: rows read and dropped, variables of each type, the notes.
std::string DescribeObservedTable(const ObservedTable& table, const std::string& data,
                                  const std::string& run_dir);

/// A proposal of column types, with the reason for each.
struct GuessedTypes {
  std::vector<ColumnDeclaration> columns;  ///< one per header name, in the file's order
  std::vector<std::string> reasons;        ///< why each column got its type
};

/// Proposes a type for every column of `table` from its non-missing values: numbers with more
/// than 10 distinct values are continuous, whole numbers with at most 10 are ordinal, words are
/// nominal (their levels listed in order of first appearance). A column of words or of row
/// numbers in which every value differs is an identifier: the first is the id column, others
/// are skipped, and so is a column with fewer than two distinct values.
GuessedTypes GuessColumnTypes(const TextTable& table, const std::vector<std::string>& na_values);

/// The text of a column-types table (header `column,type,levels`).
std::string ColumnTypesText(const std::vector<ColumnDeclaration>& columns);

/// velmora-init --guess-types: writes the proposal for `data` to `options.types` or, when that is
/// empty, to DATA with its extension replaced by ".types.csv"; never over an existing file.
void RunGuessTypes(const std::string& data, const TableOptions& options);

}  // namespace velmora::tools
