/*
 * Holds a table of text cells: a list of column names with a name-to-index map, and rows that may
 * be shorter than the column list, where a missing cell reads as empty. Read parses CSV text, with
 * quoted fields, doubled quotes and CRLF line ends, into such a table, and Text writes it back
 * with exactly one field per column. Statistics summarises every column whose non-empty cells all
 * parse as finite numbers. SpreadsheetText escapes text so a spreadsheet shows it as written.
 */
#include "CsvTable.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kva::dataset {

namespace {

// A whole number as an integer (a gear reads 1, not 1.0), any other as it is.
nlohmann::ordered_json AsJson(double AValue) {
  // Below 2^53 a whole double fits an int64 exactly, so 3.0 is written as 3 while 2.5, and any
  // value at or beyond that size, stays a double.
  if (AValue == std::trunc(AValue) && std::abs(AValue) < 9007199254740992.0) return static_cast<int64_t>(AValue);
  return AValue;
}

}  // namespace

// The whole text must parse: "1.5x" and "" give nothing, and "inf" or "nan" parse but are refused
// as not finite. from_chars takes no leading '+'.
std::optional<double> NumberIn(const std::string& AText) {
  double Value = 0;
  const auto Result = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (Result.ec != std::errc() || Result.ptr != AText.data() + AText.size() || !std::isfinite(Value)) return std::nullopt;
  return Value;
}

// Text starting with = + - @ or ' gets a leading quote unless it is a number. "-3" and "+5" are
// kept (the '+' is stripped only for the check), while "=SUM(A1)" becomes "'=SUM(A1)".
std::string SpreadsheetText(std::string AText) {
  if (AText.empty() || std::string_view("=+-@'").find(AText.front()) == std::string_view::npos ||
      NumberIn(AText.front() == '+' ? AText.substr(1) : AText)) {
    return AText;
  }
  return "'" + AText;
}

TCsvTable::TCsvTable(std::vector<std::string> AColumns) {
  // A repeated name maps to its first column, so the table can have fewer columns than names
  // given.
  for (std::string& Name : AColumns) Column(Name);
}

size_t TCsvTable::Column(const std::string& AName) {
  // try_emplace keeps the index an existing name already has; a new name gets the next position.
  const auto [It, Added] = FIndex.try_emplace(AName, FColumns.size());
  if (Added) FColumns.push_back(AName);
  return It->second;
}

std::optional<size_t> TCsvTable::FindColumn(const std::string& AName) const {
  const auto It = FIndex.find(AName);
  if (It == FIndex.end()) return std::nullopt;
  return It->second;
}

void TCsvTable::Set(std::vector<std::string>& ARow, size_t AColumn, std::string AText) {
  // Grows the row with empty cells, so cells can be set in any order.
  if (ARow.size() <= AColumn) ARow.resize(AColumn + 1);
  ARow[AColumn] = std::move(AText);
}

const std::string& TCsvTable::Cell(size_t ARow, size_t AColumn) const {
  static const std::string Empty;
  // ARow is not checked and must be below the row count; only the column may lie past the row's
  // end.
  const std::vector<std::string>& Row = FRows[ARow];
  return AColumn < Row.size() ? Row[AColumn] : Empty;
}

std::string CsvField(const std::string& AText) {
  // Quotes only when needed: a"b becomes "a""b", while plain text is returned unchanged.
  if (AText.find_first_of(",\"\r\n") == std::string::npos) return AText;
  std::string Quoted = "\"";
  for (char C : AText) Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
  return Quoted + "\"";
}

std::string TCsvTable::Text() const {
  std::string Text;
  // Each line gets exactly as many fields as there are columns: a cell past the last column is
  // dropped, and a missing one is written empty.
  const auto Line = [&Text, Columns = FColumns.size()](const std::vector<std::string>& ACells) {
    for (size_t I = 0; I < Columns; ++I) {
      if (I > 0) Text += ',';
      if (I < ACells.size()) Text += CsvField(ACells[I]);
    }
    Text += '\n';
  };
  Line(FColumns);
  for (const auto& Row : FRows) Line(Row);
  return Text;
}

// A one-pass state machine: a quote can open anywhere in a field (a"b"c reads abc), and commas and
// newlines inside quotes stay part of the cell.
TCsvTable TCsvTable::Read(const std::string& AText) {
  std::vector<std::vector<std::string>> Lines;
  std::vector<std::string> Cells{""};
  bool Quoted = false;
  for (size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (Quoted) {
      if (C != '"') {
        Cells.back() += C;
      } else if (I + 1 < AText.size() && AText[I + 1] == '"') {
        Cells.back() += '"';
        ++I;
      } else {
        Quoted = false;
      }
    } else if (C == '"') {
      Quoted = true;
    } else if (C == ',') {
      Cells.emplace_back();
    } else if (C == '\n') {
      // A CRLF line end leaves '\r' on the line's last cell, outside any quotes, and it is removed
      // here.
      if (!Cells.empty() && Cells.back().ends_with('\r')) Cells.back().pop_back();
      Lines.push_back(std::move(Cells));
      Cells = {""};
    } else {
      Cells.back() += C;
    }
  }
  if (Quoted) throw std::runtime_error("a quoted field of the table is not closed");
  // A last line without '\n' is kept, but text ending in '\n' adds no empty row.
  if (Cells.size() > 1 || !Cells.front().empty()) Lines.push_back(std::move(Cells));
  TCsvTable Table;
  if (Lines.empty()) return Table;
  // The first line gives the columns; the rest become rows, each cell kept at its position.
  for (const std::string& Name : Lines.front()) Table.Column(Name);
  Table.FRows.assign(std::make_move_iterator(Lines.begin() + 1), std::make_move_iterator(Lines.end()));
  return Table;
}

// Columns named in AText are skipped. Empty cells are ignored, and one non-number cell drops the
// whole column, as does having no values at all.
nlohmann::ordered_json TCsvTable::Statistics(const std::set<std::string>& AText) const {
  nlohmann::ordered_json Statistics = nlohmann::ordered_json::object();
  for (size_t Column = 0; Column < FColumns.size(); ++Column) {
    if (AText.contains(FColumns[Column])) continue;
    // Welford's running mean and sum of squared differences: no cancellation on large values
    // (times in microseconds, the car's clock).
    size_t Count = 0;
    double Mean = 0, Squares = 0, Min = 0, Max = 0;
    bool Numeric = true;
    for (size_t Row = 0; Row < FRows.size() && Numeric; ++Row) {
      const std::string& Text = Cell(Row, Column);
      if (Text.empty()) continue;
      const auto Value = NumberIn(Text);
      if (!Value) {
        Numeric = false;
        break;
      }
      Min = Count == 0 ? *Value : std::min(Min, *Value);
      Max = Count == 0 ? *Value : std::max(Max, *Value);
      ++Count;
      // For 2 and 4: after 2, Mean is 2 and Squares is 0; after 4, Delta is 2, Mean becomes 3 and
      // Squares 2·1 = 2, so std = sqrt(2/2) = 1.
      const double Delta = *Value - Mean;
      Mean += Delta / static_cast<double>(Count);
      Squares += Delta * (*Value - Mean);
    }
    if (!Numeric || Count == 0) continue;
    Statistics[FColumns[Column]] = {{"min", AsJson(Min)},
                                    {"max", AsJson(Max)},
                                    {"mean", Mean},
                                    {"std", std::sqrt(Squares / static_cast<double>(Count))},
                                    {"count", Count}};
  }
  return Statistics;
}

}  // namespace kva::dataset
