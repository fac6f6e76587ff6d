#pragma once
// Failures of the core. Every failure is a C++ exception carrying a clear
// message; the Python module turns it into a Python exception.
#include <stdexcept>
#include <string>
#include <utility>

namespace velnor {

// A broken internal invariant, or data the algorithms cannot order (NaN).
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure caused by a value the caller passed (a parameter out of range).
struct InvalidArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A file that could not be opened, read, written or renamed: the system's
// error number and the file's path, for the caller to report as the system
// would (Python's OSError).
struct FileError : std::runtime_error {
  FileError(int error_number, std::string file, const std::string& what)
      : std::runtime_error(what + ": " + file), number(error_number), path(std::move(file)) {}
  int number;
  std::string path;
};

// A file, or bytes in memory, that do not hold what they should: "<path>:
// <problem>". The path and the problem are kept apart too, so a caller can
// spell the path in its own encoding.
struct MalformedFile : InvalidArgument {
  MalformedFile(std::string file, std::string what)
      : InvalidArgument(file + ": " + what), path(std::move(file)), problem(std::move(what)) {}
  std::string path;
  std::string problem;
};

}  // namespace velnor

#define VELNOR_ASSERT(cond, message)                    \
  do {                                                  \
    if (!(cond)) throw ::velnor::Error(message);        \
  } while (0)
