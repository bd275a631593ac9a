/*
 * Lays out text columns in two passes: the first finds the widest cell of each column, the second
 * pads the cells to those widths and joins them. Both formatters trim each line through
 * end_line(), so padding after the last visible text doesn't reach the output.
 */
#include "core/console/table.hpp"

#include <algorithm>

namespace orvex::console {

namespace {

size_t characters(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void pad(std::string& line, const std::string& cell, size_t width) {
    line += cell;
    // The min stops the unsigned subtraction from wrapping when a cell is wider than the column;
    // it then gets no blanks.
    line.append(width - std::min(width, characters(cell)), ' ');
}

void end_line(std::string& out, std::string line) {
    // For a line of blanks only, the search gives npos, and npos + 1 is 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    out += '\n';
}

}  // namespace

std::string format_table(const Row& headers, const std::vector<Row>& rows) {
    std::vector<size_t> widths(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) widths[i] = characters(headers[i]);
    // The headers set the number of columns: extra cells in a row are ignored, and a short row is
    // allowed.
    for (const Row& row : rows)
        for (size_t i = 0; i < widths.size() && i < row.size(); ++i) widths[i] = std::max(widths[i], characters(row[i]));
    std::string out;
    auto add = [&](const Row& row) {
        std::string line;
        for (size_t i = 0; i < widths.size(); ++i) {
            if (i) line += "  ";
            pad(line, i < row.size() ? row[i] : std::string(), widths[i]);
        }
        end_line(out, std::move(line));
    };
    add(headers);
    for (const Row& row : rows) add(row);
    return out;
}

std::string format_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
    size_t width = 0;
    for (const auto& [label, value] : fields) width = std::max(width, characters(label));
    std::string out;
    for (const auto& [label, value] : fields) {
        std::string line;
        // With the labels "id" and "name" the width is 4, so "id" gets two blanks here and two
        // more before its value.
        pad(line, label, width);
        line += "  " + value;
        end_line(out, std::move(line));
    }
    return out;
}

}  // namespace orvex::console
