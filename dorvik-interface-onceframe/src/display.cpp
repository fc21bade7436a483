// The text form of realized outputs: each output framed, its tables drawn as
// bordered grids.
#include <algorithm>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/scalar.h>
#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "dorvik_interface_onceframe/onceframe.hpp"

namespace dorvik_interface_onceframe {

namespace {

// The number of characters (code points) of UTF-8 text.
std::size_t display_width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). A two-byte character
    // therefore adds 1 and plain ASCII adds 1 per byte.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

Result<std::string> cell_text(const arrow::Array& column, int64_t row) {
  // A null cell is drawn blank; any other cell uses Arrow's scalar text.
  if (column.IsNull(row)) return std::string();
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Scalar> scalar, column.GetScalar(row));
  return scalar->ToString();
}

void append_padded(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  // std::min keeps the padding count from wrapping when the text is wider than the column.
  out.append(width - std::min(width, display_width(text)), ' ');
}

}  // namespace

Result<std::string> table_text(const arrow::RecordBatch& batch) {
  const int ncols = batch.num_columns();
  const int64_t nrows = batch.num_rows();
  std::vector<std::string> header(static_cast<std::size_t>(ncols));
  std::vector<std::vector<std::string>> cells(static_cast<std::size_t>(nrows),
                                              std::vector<std::string>(static_cast<std::size_t>(ncols)));
  std::vector<std::size_t> widths(static_cast<std::size_t>(ncols), 0);
  for (int c = 0; c < ncols; ++c) {
    const auto ci = static_cast<std::size_t>(c);
    header[ci] = batch.schema()->field(c)->name();
    // A column is as wide as its widest text, header included. For example, "name" over "a" gives
    // width 4.
    widths[ci] = display_width(header[ci]);
    const auto& column = *batch.column(c);
    for (int64_t r = 0; r < nrows; ++r) {
      DORVIK_ASSIGN_OR_RETURN(std::string text, cell_text(column, r));
      widths[ci] = std::max(widths[ci], display_width(text));
      cells[static_cast<std::size_t>(r)][ci] = std::move(text);
    }
  }

  std::string border = "+";
  for (std::size_t w : widths) {
    // Two extra dashes per column cover the single space on each side of the cell text.
    border.append(w + 2, '-');
    border += '+';
  }
  auto line = [&](const std::vector<std::string>& texts) {
    std::string out = "|";
    for (std::size_t c = 0; c < texts.size(); ++c) {
      out += ' ';
      append_padded(out, texts[c], widths[c]);
      out += " |";
    }
    return out;
  };

  // With no rows the output is the header framed by three borders. The last border has no trailing
  // newline.
  std::string out = border;
  out += '\n';
  out += line(header);
  out += '\n';
  out += border;
  for (const auto& row : cells) {
    out += '\n';
    out += line(row);
  }
  out += '\n';
  out += border;
  return out;
}

// Any formatting failure panics, so display() returns plain text and never an error.
std::string RealizedOnceFrame::display() const {
  auto table = [](const arrow::RecordBatch& batch) {
    auto text = table_text(batch);
    if (!text) dorvik_error::panic("could not format a table: " + text.error().to_string());
    return std::move(*text);
  };
  std::string out;
  for (const auto& [name, value] : outputs_) {
    if (value.is_batch()) {
      // A single batch is printed after "VALUE: " with a trailing space, followed by a line of
      // sixteen spaces. The test for display() depends on these exact bytes.
      out += fmt::format("\n--------  \nKEY: {};\nVALUE: \n{}\n                \n", name, table(*value.batch()));
    } else {
      out += fmt::format("\n--------  \nKEY: {};\nVALUE:\n", name);
      for (const auto& [key, batch] : value.map()) {
        // Each group of a grouped output is printed under its key, and a blank line follows each
        // group.
        out += fmt::format("GROUP {}:\n{}\n\n", key, table(*batch));
      }
    }
    out += "--------\n";
  }
  return out;
}

}  // namespace dorvik_interface_onceframe
