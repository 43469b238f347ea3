// The decoder's cost per move line, for bench/run to count under valgrind.
//
//   xinject_bench_decode N
//       Decodes N move lines, the two that the stream harness sends, in
//       turn, each the way the session hands its lines to the decoder.
//       Prints the sum of the decoded positions, so that no decoding can be
//       left out. The count of a run of 2N less that of N, over N, is the
//       decoder's cost per line, free of start-up.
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
  // Without their "\n", as the line reader returns them.
  std::string lines[2];
  for (long i = 0; i < 2; ++i) {
    lines[i] = bench::moveLine(bench::format::json, i);
    lines[i].pop_back();
  }
  event e;
  double sum = 0;
  for (long i = 0; i < n; ++i) {
    if (!decodeEvent(lines[i % 2], e) || e.kind != eventType::move) {
      std::fprintf(stderr, "xinject_bench_decode: line %ld did not decode as a move\n", i);
      return 1;
    }
    sum += e.X + e.Y;
  }
  std::printf("%.0f\n", sum);
  return 0;
}
