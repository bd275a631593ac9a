"""Plain console tables: a header row and left-aligned columns two spaces apart."""


def format_table(headers, rows):
    cells = [[str(value) for value in headers]] + [["" if v is None else str(v) for v in row] for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in cells)


def print_table(headers, rows):
    print(format_table(headers, rows))
