// The shared line-buffered writer on file descriptor 1 and line reading from descriptor 0.
// Tested by tests/cpp/runtime/engine_test.cpp (DefaultHandlers).
#include "core/vm/standard_io.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "core/support/lasting.h"
#include "core/support/utf8.h"

namespace tarvolk::vm::stdio {
namespace {

struct Writer {
  std::mutex mu;
  std::string pending;  // text after the last line feed written so far
  int fd = 1;
};

struct Reader {
  std::mutex mu;
  int fd = 0;
};

void flush_at_exit();

// Created on first use and never destroyed, so it outlives every static destructor and the
// exit handler can still use it.
Writer& writer() {
  static Lasting<Writer> w;
  static const bool flushed_at_exit = std::atexit(flush_at_exit) == 0;
  (void)flushed_at_exit;
  return *w;
}

Reader& reader() {
  static Lasting<Reader> r;
  return *r;
}

// Writes every byte, retrying after interruptions and short writes; gives up on an error.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or failing output: the text is dropped
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends the pending text and `text` up to its last line feed; keeps the rest pending.
// Requires w.mu.
void write_locked(Writer& w, std::string_view text) {
  const size_t last_lf = text.rfind('\n');
  if (last_lf == std::string_view::npos) {
    w.pending.append(text);
    return;
  }
  if (w.pending.empty()) {
    write_all(w.fd, text.data(), last_lf + 1);
  } else {
    w.pending.append(text.substr(0, last_lf + 1));
    write_all(w.fd, w.pending.data(), w.pending.size());
    w.pending.clear();
  }
  w.pending.append(text.substr(last_lf + 1));
}

void flush_locked(Writer& w) {
  if (w.pending.empty()) return;
  write_all(w.fd, w.pending.data(), w.pending.size());
  w.pending.clear();
}

void flush_at_exit() {
  Writer& w = writer();
  // A thread still holding the writer at exit keeps its text: never wait here.
  if (!w.mu.try_lock()) return;
  flush_locked(w);
  w.mu.unlock();
}

}  // namespace

void write_stdout(std::string_view text) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  write_locked(w, text);
}

void flush_stdout() {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  flush_locked(w);
}

int set_stdout_fd(int fd) {
  Writer& w = writer();
  std::lock_guard<std::mutex> lock(w.mu);
  flush_locked(w);
  const int old = w.fd;
  w.fd = fd;
  return old;
}

int set_stdin_fd(int fd) {
  Reader& r = reader();
  std::lock_guard<std::mutex> lock(r.mu);
  const int old = r.fd;
  r.fd = fd;
  return old;
}

std::optional<std::string> read_stdin_line() {
  // A prompt written with `print` must be visible before the read blocks.
  flush_stdout();
  Reader& r = reader();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string line;
  bool any = false;
  bool ended = false;  // by a line feed (not by the end of input)
  for (;;) {
    char c;
    const ssize_t n = ::read(r.fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') {
      ended = true;
      break;
    }
    line.push_back(c);
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::is_valid(line)) return std::nullopt;
  return line;
}

}  // namespace tarvolk::vm::stdio
