/*
 * Fuzzes the readers of tables through two targets that share the scratch folder. CsvTable gives
 * the same bytes to two separate readers, and sends what the second one accepts through a write
 * and a second read. ColumnTypes cuts its input at the first zero byte into type declarations and
 * a data table, checks the declarations alone, then reads the table with them. Input may be
 * refused by a RunError or bad_alloc, but an accepted result must pass each Require.
 */
#include <cstdlib>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "base/Mem.h"
#include "common/Csv.h"
#include "data/TableInput.h"

namespace velmora::fuzz {

namespace {}  // namespace

int CsvTable(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = ScratchFolder() / "table.csv";
  WriteFile(file, text);
  // The data table's reader: every row as wide as the header, a line for each.
  try {
    const tools::TextTable table = tools::ReadTextTable(file.string(), ',');
    Require(table.rows.size() == table.lines.size());
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      Require(table.rows[r].size() == table.header.size());
      Require(table.lines[r] >= 2 && (r == 0 || table.lines[r] > table.lines[r - 1]));
    }
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  // The reader of the program's own CSV files: what it reads, written back as CSV, reads back
  // as the same table.
  try {
    const tools::CsvTable table = tools::ReadCsvFile(file);
    Require(table.rows.size() == table.lines.size());
    std::string again;
    std::vector<std::string> fields;
    for (const std::string& name : table.header) fields.push_back(tools::CsvField(name));
    tools::AppendCsvRecord(again, fields);
    for (const auto& row : table.rows) {
      Require(row.size() == table.header.size());
      fields.clear();
      for (const std::string& field : row) fields.push_back(tools::CsvField(field));
      tools::AppendCsvRecord(again, fields);
    }
    const std::filesystem::path copy = ScratchFolder() / "again.csv";
    WriteFile(copy, again);
    const tools::CsvTable reread = tools::ReadCsvFile(copy);
    // Only header and rows are compared, because the rewritten text need not have the quoting or
    // line numbers of the input.
    Require(reread.header == table.header && reread.rows == table.rows);
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

int ColumnTypes(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = bytes.find('\0');
  const std::filesystem::path types = ScratchFolder() / "types.csv";
  const std::filesystem::path table = ScratchFolder() / "data.csv";
  // Without a zero byte, zero is npos and the whole input becomes the types file.
  WriteFile(types, bytes.substr(0, zero));
  // The data table after the first zero byte, or a small fixed one.
  WriteFile(table, zero == std::string::npos ? "a,b,c\n1.5,x,1\n2.5,y,2\n0.5,x,3\n"
                                             : bytes.substr(zero + 1));
  try {
    const std::vector<tools::ColumnDeclaration> columns = tools::ReadColumnTypes(types.string());
    std::set<std::string> names;
    for (const tools::ColumnDeclaration& c : columns) {
      // insert gives false in second for a name already seen, so a column declared twice fails
      // here.
      Require(!c.column.empty() && names.insert(c.column).second);
      if (c.type != tools::VariableType::kOrdinal && c.type != tools::VariableType::kNominal) {
        Require(c.levels.empty());
      }
      const std::set<std::string> levels(c.levels.begin(), c.levels.end());
      // The set drops duplicates, so equal sizes mean that the levels are distinct.
      Require(levels.size() == c.levels.size() && levels.count("") == 0);
    }
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  // The types applied to the table: the program's data, in its layout, or a stop.
  try {
    tools::TableOptions options;
    options.types = types.string();
    const tools::ObservedTable t = tools::ReadObservedTable(table.string(), options);
    const int J = static_cast<int>(t.variables.size());
    Require(0 <= t.CnsIndx && t.CnsIndx <= t.OrdIndx && t.OrdIndx <= J);
    Require(t.Y.cols() == J || t.Y.rows() == 0);
    // With 5 rows read and 2 dropped, Y must have 3.
    Require(t.Y.rows() == t.rows_read - static_cast<int>(t.dropped_rows.size()));
    // Columns from CnsIndx on hold whole codes from 1 to the number of labels: with 3 labels, 1
    // and 3 pass, while 0, 2.5 and 4 fail. The columns before CnsIndx are not checked for codes.
    for (int j = t.CnsIndx; j < J; ++j) {
      const int K = static_cast<int>(t.variables[j].labels.size());
      for (int i = 0; i < t.Y.rows(); ++i) {
        const double code = t.Y[i][j];
        Require(code == static_cast<int>(code) && code >= 1 && code <= K);
      }
    }
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

}  // namespace velmora::fuzz
