// The decoder's cost per move line, for bench/run to count under valgrind.
//
//   xinject_bench_decode N
//       Decodes N move lines (N even), the two that the stream harness
//       sends, in turn, each the way the session hands its lines to the
//       decoder, and prints the last position. The count of a run of 2N less
//       that of N, over N, is the decoder's cost per line, free of start-up.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_common.h"
#include "event.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xinject_bench_decode N\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  // Without their "\n", followed by a NUL and slack, as the line reader
  // returns them.
  std::string lines[2];
  for (long i = 0; i < 2; ++i) {
    lines[i] = bench::moveLine(bench::format::json, i);
    lines[i].pop_back();
    lines[i].append(terminatedLine::slack, '\0');
  }
  event e;
  // Two lines a turn, so that picking the line costs the loop nothing.
  for (long i = 0; i < n; i += 2) {
    for (const std::string& line : lines) {
      const terminatedLine l{line.data(), line.size() - terminatedLine::slack};
      if (!decodeEvent(l, e) || e.kind != eventType::move) {
        std::fprintf(stderr, "xinject_bench_decode: a line did not decode as a move\n");
        return 1;
      }
    }
  }
  std::printf("%.0f %.0f\n", e.X, e.Y);
  return 0;
}
