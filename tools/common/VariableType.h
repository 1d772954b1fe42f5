// The type of a variable of the data: how its values are read, modelled and named in every file
// (columns.csv, the column-types table, the summary's CSV files).
#pragma once

#include <string_view>

namespace velmora::tools {

/// kUnknown: a variable whose type no file tells (the summary of a removed variable without
/// RunOptions.txt or columns.csv), or a word that names no type.
enum class VariableType { kContinuous, kOrdinal, kNominal, kUnknown };

/// "continuous", "ordinal", "nominal" or "unknown".
constexpr const char* VariableTypeName(VariableType type) {
  switch (type) {
    case VariableType::kContinuous:
      return "continuous";
    case VariableType::kOrdinal:
      return "ordinal";
    case VariableType::kNominal:
      return "nominal";
    case VariableType::kUnknown:
      break;
  }
  return "unknown";
}

/// The type that `word` names ("continuous", "ordinal" or "nominal", as written); kUnknown for
/// any other word, "unknown" too.
constexpr VariableType ParseVariableType(std::string_view word) {
  for (VariableType type :
       {VariableType::kContinuous, VariableType::kOrdinal, VariableType::kNominal}) {
    if (word == VariableTypeName(type)) return type;
  }
  return VariableType::kUnknown;
}

}  // namespace velmora::tools
