// Rewriting a notebook cell's magics (%%writefile, %%bash, !cmd) into plain
// interpreter code for the kernel.
//
// Safety contract: a pure text transformation of the user's own cell; it
// runs nothing. Every value taken from the cell (a file name, a file body, a
// script, a command) reaches the generated program as an interpreter string
// literal that reads back as exactly the same text, so quotes, backslashes
// and triple quotes in it cannot end the literal and turn into code. Input
// that is not valid UTF-8 is read with U+FFFD for each bad sequence.
#ifndef QUILLON_CORE_NOTEBOOK_CELL_MAGIC_H_
#define QUILLON_CORE_NOTEBOOK_CELL_MAGIC_H_

#include <string>
#include <string_view>

namespace quillon::notebook {

// The interpreter's own quoted form of `text` (what repr() of a str gives):
// apostrophes unless the text holds an apostrophe and no double quote;
// backslash, the quote, \t \n \r and other control characters escaped.
std::string PythonStrLiteral(std::string_view text);

// The cell with its magics rewritten: a first line "%%writefile <path>"
// writes the rest of the cell to the file, a first line "%%bash" runs the
// rest as a bash script, and any other cell has each line whose first
// non-blank character is "!" turned into a shell command run (the command
// is a format string of the kernel, so {expr} fields take kernel values).
std::string PreprocessMagic(std::string_view code);

}  // namespace quillon::notebook

#endif  // QUILLON_CORE_NOTEBOOK_CELL_MAGIC_H_
