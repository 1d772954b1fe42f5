/*
 * Reads, searches and writes comma-separated tables. ReadCsvFile loads the whole file and walks it
 * once with the index p, gathering characters into a field, fields into a record and records into
 * the table; the first record becomes the header and fixes the width of the later ones. For
 * output, values are formatted by CsvField or CsvNumber, joined by AppendCsvRecord into one
 * growing string, and that string goes to WriteFileWhole. Malformed input and failed writes end in
 * StopRunF, which the code relies on not to return.
 */
#include "common/Csv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/Mem.h"

namespace velmora::tools {

namespace fs = std::filesystem;

CsvTable ReadCsvFile(const fs::path& fn) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) StopRunF("Cannot read %s: it is not a file.\n", fn.c_str());
  std::ifstream in(fn, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) StopRunF("Cannot read %s.\n", fn.c_str());
  // compare clamps to the text's length, so a file shorter than three bytes simply starts at 0.
  std::size_t p = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;

  CsvTable table;
  std::vector<std::string> record;
  std::string field;
  int line = 1, record_line = 1;
  bool any = false;  // the record has begun (a field or a separator seen)
  const auto end_record = [&]() {
    record.push_back(field);
    field.clear();
    if (table.header.empty()) {
      table.header = record;
    } else if (record.size() != table.header.size()) {
      StopRunF("%s line %d: %zu fields, but the header has %zu.\n", fn.c_str(), record_line,
               record.size(), table.header.size());
    } else {
      table.rows.push_back(record);
      table.lines.push_back(record_line);
    }
    record.clear();
    any = false;
  };
  while (p < text.size()) {
    const char c = text[p];
    // A quote opens a quoted field only at the field's start; in a"b it is kept as an ordinary
    // character.
    if (c == '"' && field.empty()) {
      // A quoted field: up to the closing quote, a doubled quote standing for one.
      const int opened = line;
      ++p;
      for (;;) {
        if (p >= text.size()) {
          StopRunF("%s line %d: a quoted field does not close.\n", fn.c_str(), opened);
        }
        if (text[p] == '"') {
          if (p + 1 < text.size() && text[p + 1] == '"') {
            field += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        if (text[p] == '\n') ++line;
        field += text[p++];
      }
      // Needed for a quoted empty field: field is still empty here, yet a line holding only ""
      // must count as a record and not as a blank line.
      any = true;
      if (p < text.size() && text[p] != ',' && text[p] != '\n' && text[p] != '\r') {
        StopRunF("%s line %d: text follows the closing quote of a field.\n", fn.c_str(), line);
      }
      continue;
    }
    if (c == ',') {
      record.push_back(field);
      field.clear();
      any = true;
      ++p;
    } else if (c == '\r' || c == '\n') {
      p += (c == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ? 2 : 1;
      if (any || !field.empty()) end_record();
      ++line;
      record_line = line;
    } else {
      field += c;
      any = true;
      ++p;
    }
  }
  if (any || !field.empty()) end_record();
  if (table.header.empty()) StopRunF("%s is empty: a header row is expected.\n", fn.c_str());
  return table;
}

int CsvColumn(const CsvTable& table, std::string_view name) {
  for (std::size_t k = 0; k < table.header.size(); ++k) {
    if (table.header[k] == name) return static_cast<int>(k);
  }
  return -1;
}

std::string CsvField(std::string_view text) {
  // A field that starts with the byte-order mark is quoted too: at the start of a file, a reader
  // would take that mark for the file's and drop it.
  if (text.find_first_of(",\"\r\n") == std::string_view::npos &&
      !text.starts_with("\xEF\xBB\xBF")) {
    return std::string(text);
  }
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CsvNumber(double x) {
  if (std::isnan(x)) return "NA";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough and the result needs no error check.
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, x);
  return std::string(digits, result.ptr);
}

void AppendCsvRecord(std::string& out, const std::vector<std::string>& fields) {
  // A record of one empty field would be a blank line, which readers pass over: quoted, it reads
  // back as the record.
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"\r\n";
    return;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out += ',';
    out += fields[k];
  }
  out += "\r\n";
}

void WriteFileWhole(const fs::path& fn, const std::string& text) {
  fs::path temporary = fn;
  temporary += ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) StopRunF("Cannot open %s for writing.\n", temporary.c_str());
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose flushes what is still buffered, so a full disk may show only here; it runs even after a
  // short fwrite.
  const bool closed = std::fclose(file) == 0;
  std::error_code ec;
  if (!written || !closed) {
    fs::remove(temporary, ec);
    StopRunF("Writing %s failed (is the disk full?).\n", fn.c_str());
  }
  fs::rename(temporary, fn, ec);
  if (ec) {
    // Taken before the clean-up, because remove overwrites ec.
    const std::string why = ec.message();
    fs::remove(temporary, ec);
    StopRunF("Cannot put %s in place: %s.\n", fn.c_str(), why.c_str());
  }
}

}  // namespace velmora::tools
