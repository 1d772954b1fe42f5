// Comma-separated files as RFC 4180 defines them: a header row, fields separated by commas,
// a field quoted with double quotes when it holds a comma, a quote or a line break (a quote
// inside doubled), records ended by CRLF. The reader also takes LF line ends and a UTF-8
// byte-order mark, as other programs write them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tools {

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  ///< each as long as the header
  std::vector<int> lines;                      ///< the line of the file where each row starts
};

/// Reads `fn`. Stops the run, naming the file and the line, when a quoted field does not close,
/// text follows a closing quote, or a row has another number of fields than the header.
CsvTable ReadCsvFile(const std::filesystem::path& fn);

/// The column of `name` in the header, or −1.
int CsvColumn(const CsvTable& table, std::string_view name);

/// `text` as a field: quoted when it holds a comma, a quote, a CR or an LF.
std::string CsvField(std::string_view text);
/// A number as a field: the shortest text that reads back as the same double; "NA" for NaN,
/// "Inf" and "-Inf" for the infinities (as R writes them).
std::string CsvNumber(double x);

/// Appends a record (fields already formatted) and its CRLF.
void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields);

/// Writes `text` to `fn` through a temporary file in the same folder renamed over it, so that
/// `fn` holds either its old content or the whole new one. Stops the run on failure.
void WriteFileWhole(const std::filesystem::path& fn, const std::string& text);

}  // namespace velmora::tools
