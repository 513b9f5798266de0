// The process's standard output and input as the machine uses them: one process-wide
// line-buffered writer on file descriptor 1, shared by the printing natives and the engine's
// console handler, and the reading of one line from file descriptor 0.
// Tested by tests/cpp/runtime/engine_test.cpp (DefaultHandlers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvolk::vm::stdio {

// Writes `text` through the shared writer: everything up to its last line feed (with what was
// waiting before) goes out at once; text after the last line feed waits for a later write
// holding a line feed, for flush_stdout, or for the end of the process. The whole text is
// written while holding the writer. Output that cannot be written (a closed descriptor) is
// dropped. Thread-safe.
void write_stdout(std::string_view text);
// Writes out whatever waits in the buffer. Thread-safe.
void flush_stdout();

// Flushes the writer, then reads one line from file descriptor 0 byte by byte (so nothing
// past the line is taken from other readers of the descriptor) and removes its line end ("\n"
// or "\r\n"). None at end of input before any byte, on a read error, or when the line is not
// valid UTF-8. Thread-safe.
std::optional<std::string> read_stdin_line();

// Where the writer sends its bytes: file descriptor 1 by default. Tests point it elsewhere;
// returns the previous descriptor. Flushes first.
int set_stdout_fd(int fd);
// Where lines are read from: file descriptor 0 by default. Returns the previous descriptor.
int set_stdin_fd(int fd);

}  // namespace tarvolk::vm::stdio
