// The tables of a dataset as text cells under named columns: written and read back as CSV
// (RFC 4180: a field quoted when it holds a comma, a quote or a line end; rows end with LF),
// and the statistics of their numeric columns.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kva::dataset {

class TCsvTable {
public:
  TCsvTable() = default;
  explicit TCsvTable(std::vector<std::string> AColumns);

  // The column's position; a new column is added after the others (older rows read it empty).
  size_t Column(const std::string& AName);
  // The column's position, none when the table has no such column.
  std::optional<size_t> FindColumn(const std::string& AName) const;
  // A new row, empty; fill it with Set.
  std::vector<std::string>& AddRow() { return FRows.emplace_back(); }
  static void Set(std::vector<std::string>& ARow, size_t AColumn, std::string AText);
  // Sets a cell of row ARow (which must exist).
  void SetCell(size_t ARow, size_t AColumn, std::string AText) { Set(FRows.at(ARow), AColumn, std::move(AText)); }

  const std::vector<std::string>& Columns() const { return FColumns; }
  const std::vector<std::vector<std::string>>& Rows() const { return FRows; }
  // The cell, empty when the row has none there.
  const std::string& Cell(size_t ARow, size_t AColumn) const;

  // The header and the rows, each line ended by LF.
  std::string Text() const;
  // Reads Text()'s form; raises std::runtime_error when a quoted field is not closed.
  static TCsvTable Read(const std::string& AText);

  // For every column whose cells are all numbers (the empty ones left out, at least one not),
  // but those named in AText (names that may happen to be numbers): {"min","max","mean","std",
  // "count"}, the standard deviation of the cells themselves (divided by their count), in the
  // order of the columns.
  nlohmann::ordered_json Statistics(const std::set<std::string>& AText = {}) const;

private:
  std::vector<std::string> FColumns;
  std::map<std::string, size_t> FIndex;
  std::vector<std::vector<std::string>> FRows;
};

// A text field of a table, quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& AText);

// A cell's number: the whole text a finite decimal number; none otherwise.
std::optional<double> NumberIn(const std::string& AText);

// A text cell as a spreadsheet shows it as text: one that would start a formula (=, +, -, @)
// or that starts with the quote this adds gets a leading "'"; numbers, negative ones too,
// stay as they are.
std::string SpreadsheetText(std::string AText);

}  // namespace kva::dataset
