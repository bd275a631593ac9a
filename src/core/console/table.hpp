// Plain console tables: a header row and left-aligned columns two spaces apart.
#pragma once

#include <string>
#include <vector>

namespace orvex::console {

using Row = std::vector<std::string>;

// The lines of the table, each ending with a line break and without trailing blanks. Widths
// count characters (UTF-8 code points), not bytes.
std::string format_table(const Row& headers, const std::vector<Row>& rows);

// "label  value" lines with the labels padded to the longest one.
std::string format_fields(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orvex::console
